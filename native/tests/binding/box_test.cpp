// The binding's boxing of payloads into Python objects, run inside an
// interpreter embedded in the test program: a payload whose copy fails is a
// path that no Python test can reach.
#include <gtest/gtest.h>

#include <new>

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

}  // namespace
}  // namespace tarnwick::py
