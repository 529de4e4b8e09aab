// Bodies lent by Python `bytes`, in the embedded interpreter: which objects
// lend, and a lent body let go inside a blocking wait, which no Python test
// can reach (no wait of the module lets go of a graph's body today).
#include "python/binding/lent_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "python/binding/interpreter_lock.hpp"

namespace tarnwick::py {
namespace {

Ref bytes_of(std::size_t size, char fill) {
  const std::string text(size, fill);
  return Ref::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(size)));
}

std::string_view view_of(PyObject* bytes) {
  return {PyBytes_AsString(bytes), static_cast<std::size_t>(PyBytes_Size(bytes))};
}

TEST(LentBytes, OnlyAWholeLargeBytesLendsAndItIsHandedBackItself) {
  const Ref large = bytes_of(kLentBodyBytes, 'a');
  const Py_ssize_t references = Py_REFCNT(large.get());
  {
    const SharedBytes body = body_of(large.get(), view_of(large.get()));
    EXPECT_EQ(body.view().data(), PyBytes_AsString(large.get()));
    EXPECT_EQ(Py_REFCNT(large.get()), references + 1);
    EXPECT_EQ(body_object(body).get(), large.get());
    // Part of it is copied: handing the whole object out would be wrong.
    const SharedBytes part = body_of(large.get(), view_of(large.get()).substr(1));
    EXPECT_NE(part.view().data(), PyBytes_AsString(large.get()) + 1);
    EXPECT_NE(body_object(part).get(), large.get());
  }
  EXPECT_EQ(Py_REFCNT(large.get()), references);
  const Ref small = bytes_of(kLentBodyBytes - 1, 'b');
  const SharedBytes copied = body_of(small.get(), view_of(small.get()));
  EXPECT_NE(copied.view().data(), PyBytes_AsString(small.get()));
  EXPECT_EQ(copied.view(), view_of(small.get()));
}

TEST(LentBytes, ABodyLetGoWithoutTheInterpreterLockTakesItBack) {
  const Ref large = bytes_of(kLentBodyBytes, 'c');
  const Py_ssize_t references = Py_REFCNT(large.get());
  SharedBytes body = body_of(large.get(), view_of(large.get()));
  {
    const ReleasedInterpreterLock released;
    body = SharedBytes();
  }
  EXPECT_EQ(Py_REFCNT(large.get()), references);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
}  // namespace tarnwick::py
