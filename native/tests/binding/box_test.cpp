// The binding's boxing of payloads into Python objects, run inside an
// interpreter embedded in the test program: a payload whose copy fails is a
// path that no Python test can reach.
#include <gtest/gtest.h>

#include <array>
#include <new>
#include <vector>

#include "python/binding/classdef.hpp"

namespace tarnwick::py {
namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
  void TearDown() override { ASSERT_EQ(Py_FinalizeEx(), 0); }
};

// NOLINTNEXTLINE(bugprone-throwing-static-initialization): registration runs before main
[[maybe_unused]] ::testing::Environment* const kInterpreter =
    ::testing::AddGlobalTestEnvironment(new Interpreter);

// Counts the payloads alive. Copying fails as a copy would when memory runs
// out; moving does not.
struct CopyFails {
  static inline int alive = 0;
  CopyFails() { ++alive; }
  CopyFails(const CopyFails&) { throw std::bad_alloc(); }
  CopyFails(CopyFails&&) noexcept { ++alive; }
  ~CopyFails() { --alive; }
};

// The class is built once and kept, as the module keeps its classes.
class Box : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PyClass<CopyFails>::type == nullptr) {
      Ref module = checked(PyModule_New("boxing"));
      checked(ClassDef<CopyFails>("CopyFails").build(module.get())).release();
    }
    type_ = reinterpret_cast<PyObject*>(PyClass<CopyFails>::type);
  }

  PyObject* type_ = nullptr;
};

TEST_F(Box, APayloadWhoseCopyThrowsIsNeverDestroyedNorItsTypeReleased) {
  const Py_ssize_t type_references = Py_REFCNT(type_);
  const int alive = CopyFails::alive;
  {
    const CopyFails original;
    EXPECT_THROW(box<CopyFails>(original), std::bad_alloc);
    // Only the original is alive; no destructor ran on the unbuilt copy.
    EXPECT_EQ(CopyFails::alive, alive + 1);
  }
  EXPECT_EQ(CopyFails::alive, alive);
  EXPECT_EQ(Py_REFCNT(type_), type_references);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(Box, ABoxedPayloadLivesAsLongAsItsObject) {
  const Py_ssize_t type_references = Py_REFCNT(type_);
  const int alive = CopyFails::alive;
  {
    Ref obj = box<CopyFails>(CopyFails{});
    EXPECT_EQ(CopyFails::alive, alive + 1);
    EXPECT_EQ(Py_TYPE(obj.get()), reinterpret_cast<PyTypeObject*>(type_));
    EXPECT_EQ(Py_REFCNT(type_), type_references + 1);
  }
  EXPECT_EQ(CopyFails::alive, alive);
  EXPECT_EQ(Py_REFCNT(type_), type_references);
}

// A payload of a class that keeps the memory of released instances.
struct Recycled {
  static inline int alive = 0;
  int value;
  explicit Recycled(int v) : value(v) { ++alive; }
  Recycled(const Recycled& o) : value(o.value) { ++alive; }
  ~Recycled() { --alive; }
};

TEST(Recycling, ReleasedInstancesServeNewOnesUpToTheLimitAndStartAfresh) {
  if (PyClass<Recycled>::type == nullptr) {
    Ref module = checked(PyModule_New("recycling"));
    checked(ClassDef<Recycled>("Recycled").recycle_instances(2).build(module.get())).release();
  }
  PyObject* type = reinterpret_cast<PyObject*>(PyClass<Recycled>::type);
  const Py_ssize_t type_references = Py_REFCNT(type);
  std::vector<Ref> first;
  for (int i = 0; i < 3; ++i) first.push_back(box<Recycled>(Recycled(i)));
  const std::array<PyObject*, 3> released{first[0].get(), first[1].get(), first[2].get()};
  first.clear();
  EXPECT_EQ(Recycled::alive, 0);
  EXPECT_EQ(Py_REFCNT(type), type_references);

  std::vector<Ref> second;
  for (int i = 0; i < 3; ++i) second.push_back(box<Recycled>(Recycled(10 + i)));
  EXPECT_EQ(Recycled::alive, 3);
  EXPECT_EQ(Py_REFCNT(type), type_references + 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(payload<Recycled>(second[i].get()).value, 10 + i);
    EXPECT_EQ(Py_REFCNT(second[i].get()), 1);
    EXPECT_EQ(Py_TYPE(second[i].get()), PyClass<Recycled>::type);
  }
  // The first two released were kept (the third was over the limit), and
  // serve the first two new ones, the latest kept first.
  if (kKeepsReleasedInstances) {
    EXPECT_EQ(second[0].get(), released[1]);
    EXPECT_EQ(second[1].get(), released[0]);
  }
  second.clear();
  EXPECT_EQ(Recycled::alive, 0);
  EXPECT_EQ(Py_REFCNT(type), type_references);
}

}  // namespace
}  // namespace tarnwick::py
