// The fill operators of initialisation nets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "caffe2/core/workspace.h"
#include "net_builder.h"

namespace caffe2 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using kestrom_test::AddOp;
using kestrom_test::FloatArg;
using kestrom_test::FloatsArg;
using kestrom_test::IntArg;
using kestrom_test::IntsArg;

// Copies the elements out in storage order, without the dimensions, so the matchers can compare
// them as a flat list; shapes are checked separately through dims().
template <typename T>
std::vector<T> Values(const TensorCPU& t) {
  return std::vector<T>(t.data<T>(), t.data<T>() + t.size());
}

// Runs a one-operator net; returns the EnforceNotMet message, or "" on success.
std::string RunOne(Workspace* ws, const OperatorDef& op) {
  // The operator is wrapped in a net of its own because the workspace runs nets. Only
  // EnforceNotMet becomes a message; other exceptions pass through, which the std::bad_alloc test
  // below relies on. A false result without an exception is recorded as a test failure although ""
  // is returned.
  NetDef net;
  net.set_name("fill");
  *net.add_op() = op;
  try {
    EXPECT_TRUE(ws->RunNetOnce(net));
  } catch (const EnforceNotMet& e) {
    return e.what();
  }
  return "";
}

// AddOp appends to a net, so a throwaway net hosts the operator and a copy is returned that
// outlives it. The output is always "y", the blob that Y() reads.
OperatorDef Op(const std::string& type, std::initializer_list<Argument> args,
               const std::vector<std::string>& inputs = {}) {
  NetDef net;
  return *AddOp(&net, type, inputs, {"y"}, args);
}

// Refers to the tensor inside the workspace, not to a copy. A later run writes the same blob, so
// call it again after each run instead of keeping the reference.
const TensorCPU& Y(Workspace& ws) { return ws.GetBlob("y")->Get<TensorCPU>(); }

TEST(GivenTensorFillTest, FillsEachElementType) {
  // One workspace serves all the runs, so "y" has to change its element type and shape from one
  // fill to the next.
  Workspace ws;
  ASSERT_EQ(RunOne(&ws, Op("GivenTensorFill", {IntsArg("shape", {2, 3}),
                                                FloatsArg("values", {0, 1.5f, -2, 3, 4, 5})})), "");
  EXPECT_THAT(Y(ws).dims(), ElementsAre(2, 3));
  EXPECT_THAT(Values<float>(Y(ws)), ElementsAre(0, 1.5f, -2, 3, 4, 5));

  // 2147483647 is the largest int32, the last value that must still be accepted; one more is among
  // the malformed cases below.
  ASSERT_EQ(RunOne(&ws, Op("GivenTensorIntFill", {IntsArg("shape", {3}), IntsArg("values", {-7, 0, 2147483647})})), "");
  EXPECT_THAT(Values<int32_t>(Y(ws)), ElementsAre(-7, 0, 2147483647));

  // The low 32 bits of 2^40 are all zero, so a value cut to 32 bits on the way would show up as 0.
  const int64_t big = int64_t{1} << 40;
  ASSERT_EQ(RunOne(&ws, Op("GivenTensorInt64Fill", {IntsArg("shape", {1, 2}), IntsArg("values", {big, -big})})), "");
  EXPECT_THAT(Values<int64_t>(Y(ws)), ElementsAre(big, -big));

  // No shape: a scalar of one value. A zero dimension: no values.
  ASSERT_EQ(RunOne(&ws, Op("GivenTensorFill", {FloatsArg("values", {9})})), "");
  EXPECT_EQ(Y(ws).ndim(), 0);
  EXPECT_THAT(Values<float>(Y(ws)), ElementsAre(9));
  // The shape 4 x 0 needs 4 * 0 = 0 values, so an empty list is a match here and not a missing
  // argument.
  ASSERT_EQ(RunOne(&ws, Op("GivenTensorFill", {IntsArg("shape", {4, 0}), FloatsArg("values", {})})), "");
  EXPECT_EQ(Y(ws).size(), 0);
}

TEST(GivenTensorFillTest, ShapeFromInputTensor) {
  Workspace ws;
  TensorCPU* like = ws.CreateBlob("like")->GetMutable<TensorCPU>();
  like->Resize(2, 2);
  // Gives the shape source an element type other than float. Only its dimensions may be taken
  // over, and the last check of this test makes sure that the output is still float.
  like->mutable_data<int64_t>();
  // The extra dimensions are appended to those of the input: 2 x 2 becomes 2 x 2 x 1 x 1, which
  // still needs four values.
  ASSERT_EQ(RunOne(&ws, Op("GivenTensorFill", {FloatsArg("values", {1, 2, 3, 4}), IntsArg("extra_shape", {1, 1})},
                           {"like"})), "");
  EXPECT_THAT(Y(ws).dims(), ElementsAre(2, 2, 1, 1));
  EXPECT_THAT(RunOne(&ws, Op("GivenTensorFill", {FloatsArg("values", {1, 2, 3, 4, 5, 6})}, {"like"})),
              HasSubstr("holds 6 values, but the shape needs 4"));
  // Runs in the same workspace right after the failed fill, so a rejected operator must not keep
  // "y" from being filled again.
  ASSERT_EQ(RunOne(&ws, Op("GivenTensorFill", {FloatsArg("values", {1, 2, 3, 4})}, {"like"})), "");
  EXPECT_THAT(Y(ws).dims(), ElementsAre(2, 2));
  EXPECT_TRUE(Y(ws).IsType<float>());
}

TEST(GivenTensorFillTest, MalformedFillsThrowNamingTheOperator) {
  // Three such dimensions multiply to 2^120, far beyond 64 bits, so the item count itself
  // overflows.
  const int64_t huge = int64_t{1} << 40;
  struct Case {
    const char* what;
    OperatorDef op;
    const char* error;
  };
  // Arguments of the wrong kind are not converted. Integers given to a float fill count as no
  // values at all, and a shape given as a single float reads as no shape, hence a scalar that
  // needs 1 value. The int32 case uses 2^31, one more than the type can hold.
  const std::vector<Case> cases = {
      {"fewer values", Op("GivenTensorFill", {IntsArg("shape", {2, 2}), FloatsArg("values", {1, 2, 3})}),
       "holds 3 values, but the shape needs 4"},
      {"more values", Op("GivenTensorFill", {IntsArg("shape", {1}), FloatsArg("values", {1, 2})}),
       "holds 2 values, but the shape needs 1"},
      {"no values", Op("GivenTensorFill", {IntsArg("shape", {1})}), "needs the values argument"},
      {"ints for a float fill", Op("GivenTensorFill", {IntsArg("shape", {2}), IntsArg("values", {1, 2})}),
       "holds 0 values"},
      {"negative dimension", Op("GivenTensorFill", {IntsArg("shape", {2, -1}), FloatsArg("values", {})}),
       "dimension 1 is negative"},
      {"overflowing shape", Op("GivenTensorFill", {IntsArg("shape", {huge, huge, huge}), FloatsArg("values", {1})}),
       "overflow"},
      {"value beyond int32", Op("GivenTensorIntFill", {IntsArg("shape", {1}), IntsArg("values", {int64_t{1} << 31})}),
       "does not fit the element type"},
      {"shape as a float", Op("GivenTensorFill", {FloatArg("shape", 2), FloatsArg("values", {1, 2})}),
       "holds 2 values, but the shape needs 1"},
      {"shape and input", Op("GivenTensorFill", {IntsArg("shape", {1}), FloatsArg("values", {1})}, {"x"}),
       "Cannot set the shape argument and pass in an input"},
      {"input that is no tensor", Op("GivenTensorFill", {FloatsArg("values", {1})}, {"not_tensor"}),
       "Blob contains int while caller expects caffe2::Tensor"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh workspace, so that no blob of an earlier case can influence
    // the error. Both input blobs are created every time, though only the last two cases read
    // them.
    Workspace ws;
    ws.CreateBlob("x")->GetMutable<TensorCPU>()->Resize(1);
    *ws.CreateBlob("not_tensor")->GetMutable<int>() = 1;
    const std::string msg = RunOne(&ws, c.op);
    EXPECT_THAT(msg, HasSubstr(c.error)) << c.what;
    // The operator's text form has to be part of the message, so that a failure in a large net can
    // be traced to the operator that caused it.
    EXPECT_THAT(msg, HasSubstr("type: \"" + c.op.type() + "\"")) << c.what;
  }
}

TEST(ConstantFillTest, FillsEachDtype) {
  Workspace ws;
  ASSERT_EQ(RunOne(&ws, Op("ConstantFill", {IntsArg("shape", {2, 2}), FloatArg("value", 0.5f)})), "");
  EXPECT_THAT(Values<float>(Y(ws)), ElementsAre(0.5f, 0.5f, 0.5f, 0.5f));

  // The value is given as an integer argument for the integer types and as a float argument for
  // float; a mismatch is rejected, as the malformed cases show.
  ASSERT_EQ(RunOne(&ws, Op("ConstantFill", {IntsArg("shape", {3}), IntArg("dtype", TensorProto::INT32),
                                             IntArg("value", -4)})), "");
  EXPECT_THAT(Values<int32_t>(Y(ws)), ElementsAre(-4, -4, -4));

  // 2^40 needs more than 32 bits, so this fails if the value passes through an int32 on its way to
  // the tensor.
  ASSERT_EQ(RunOne(&ws, Op("ConstantFill", {IntsArg("shape", {2}), IntArg("dtype", TensorProto::INT64),
                                             IntArg("value", int64_t{1} << 40)})), "");
  EXPECT_THAT(Values<int64_t>(Y(ws)), ElementsAre(int64_t{1} << 40, int64_t{1} << 40));

  ASSERT_EQ(RunOne(&ws, Op("ConstantFill", {IntsArg("shape", {2}), IntArg("dtype", TensorProto::BOOL),
                                             IntArg("value", 1)})), "");
  EXPECT_THAT(Values<bool>(Y(ws)), ElementsAre(true, true));

  // Defaults: float zeros; no shape is a scalar.
  ASSERT_EQ(RunOne(&ws, Op("ConstantFill", {IntsArg("shape", {1, 3, 2, 2})})), "");
  EXPECT_THAT(Y(ws).dims(), ElementsAre(1, 3, 2, 2));
  // 1 * 3 * 2 * 2 = 12 elements, all of them zero because no value is given.
  EXPECT_THAT(Values<float>(Y(ws)), ElementsAreArray(std::vector<float>(12, 0.0f)));
  ASSERT_EQ(RunOne(&ws, Op("ConstantFill", {})), "");
  EXPECT_EQ(Y(ws).ndim(), 0);
  EXPECT_EQ(Y(ws).size(), 1);

  // Without dtype an integer value gives int64.
  ASSERT_EQ(RunOne(&ws, Op("ConstantFill", {IntsArg("shape", {1}), IntArg("value", 3)})), "");
  EXPECT_THAT(Values<int64_t>(Y(ws)), ElementsAre(3));
}

TEST(ConstantFillTest, ShapeFromInputAndExtraShape) {
  Workspace ws;
  // Resized but never given data: the fill needs only the dimensions of its input.
  ws.CreateBlob("x")->GetMutable<TensorCPU>()->Resize(2, 3);
  ASSERT_EQ(RunOne(&ws, Op("ConstantFill", {FloatArg("value", 1), IntsArg("extra_shape", {4})}, {"x"})), "");
  EXPECT_THAT(Y(ws).dims(), ElementsAre(2, 3, 4));
  // 2 * 3 * 4 = 24 elements, so index 23 is the last one and shows that the fill reaches the end.
  EXPECT_EQ(Y(ws).data<float>()[23], 1.0f);
  EXPECT_THAT(RunOne(&ws, Op("ConstantFill", {IntsArg("extra_shape", {4})})), HasSubstr("extra_shape needs an input"));
}

TEST(ConstantFillTest, MalformedFillsThrowNamingTheOperator) {
  struct Case {
    const char* what;
    OperatorDef op;
    const char* error;
  };
  // The two ranges are checked apart: 2^33 is a value too large for the int32 it should fill,
  // while 2^35 is a dtype that does not even fit an int. A float value with an integer dtype fails
  // because the value is then looked up in the integer field.
  const std::vector<Case> cases = {
      {"unsupported dtype", Op("ConstantFill", {IntArg("dtype", TensorProto::STRING)}), "unsupported dtype 4"},
      {"unknown dtype", Op("ConstantFill", {IntArg("dtype", 99)}), "unsupported dtype 99"},
      {"int32 value out of range", Op("ConstantFill", {IntArg("dtype", TensorProto::INT32), IntArg("value", int64_t{1} << 33)}),
       "does not fit int32"},
      {"float value for int dtype", Op("ConstantFill", {IntArg("dtype", TensorProto::INT64), FloatArg("value", 1.5f)}),
       "expected field i"},
      {"string value", Op("ConstantFill", {kestrom_test::StringArg("value", "x")}), "neither a float nor an integer"},
      {"negative dimension", Op("ConstantFill", {IntsArg("shape", {-3})}), "dimension 0 is negative"},
      {"dtype out of int range", Op("ConstantFill", {IntArg("dtype", int64_t{1} << 35)}), "out of the range"},
  };
  for (const Case& c : cases) {
    Workspace ws;
    const std::string msg = RunOne(&ws, c.op);
    EXPECT_THAT(msg, HasSubstr(c.error)) << c.what;
    EXPECT_THAT(msg, HasSubstr("type: \"ConstantFill\"")) << c.what;
  }
}

TEST(FillTest, HugeShapesGiveBadAlloc) {
  // 1e12 items: terabytes, more than any memory here; 2^62 items: more bytes
  // than size_t holds, or exabytes.
  const std::vector<int64_t> trillion = {1000000, 1000000}, beyond = {int64_t{1} << 62};
  struct Case {
    std::vector<int64_t> shape;
    int64_t dtype;
  };
  for (const Case& c : {Case{trillion, TensorProto::FLOAT}, Case{trillion, TensorProto::INT64},
                        Case{beyond, TensorProto::FLOAT}, Case{beyond, TensorProto::INT32},
                        Case{beyond, TensorProto::BOOL}}) {
    Workspace ws;
    // RunOne does not catch std::bad_alloc, so the exception arrives here unchanged; a message
    // about a malformed operator would fail the test.
    EXPECT_THROW(RunOne(&ws, Op("ConstantFill", {IntsArg("shape", c.shape), IntArg("dtype", c.dtype)})), std::bad_alloc)
        << "dtype " << c.dtype << ", " << c.shape.size() << " dims";
  }
}

}  // namespace
}  // namespace caffe2
