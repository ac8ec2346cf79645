// Writes the fuzzer's seed corpus: small valid nets, one a file, into the
// folder given as the only argument.
#include <cstdio>
#include <string>
#include <vector>

#include "caffe2/utils/proto_utils.h"
#include "net_builder.h"

namespace {

using caffe2::NetDef;
using caffe2::TensorProto;
using kestrom_test::AddFill;
using kestrom_test::AddOp;
using kestrom_test::FloatArg;
using kestrom_test::FloatsArg;
using kestrom_test::IntArg;
using kestrom_test::IntsArg;
using kestrom_test::StringArg;

// The name also becomes the file name in main, so it must be unique among the seeds and valid in a
// path; two equal names would leave only the later net on disk.
NetDef Named(const std::string& name) {
  NetDef net;
  net.set_name(name);
  return net;
}

// Each net is self-contained: fills create its inputs and weights first, and later operators read
// only blobs that earlier ones wrote. push_back stores a copy, so a net must be complete before it
// is added.
std::vector<NetDef> Seeds() {
  std::vector<NetDef> seeds;

  NetDef fills = Named("fills");
  AddFill(&fills, "f", {2, 3});
  AddOp(&fills, "GivenTensorIntFill", {}, {"i32"}, {IntsArg("shape", {3}), IntsArg("values", {1, -2, 3})});
  AddOp(&fills, "GivenTensorInt64Fill", {}, {"i64"}, {IntsArg("shape", {1, 2}), IntsArg("values", {1LL << 40, -5})});
  // Takes its shape from "f", so the six values have to match 2 x 3.
  AddOp(&fills, "GivenTensorFill", {"f"}, {"g"}, {FloatsArg("values", {1, 2, 3, 4, 5, 6})});
  seeds.push_back(fills);

  NetDef constants = Named("constants");
  // The only seed with a device option on the net itself, so that this field appears in the corpus
  // too.
  constants.mutable_device_option()->set_device_type(0);
  AddOp(&constants, "ConstantFill", {}, {"cf"}, {IntsArg("shape", {1, 3, 4, 4}), FloatArg("value", 0.5f)});
  AddOp(&constants, "ConstantFill", {}, {"ci"}, {IntsArg("shape", {2}), IntArg("dtype", TensorProto::INT32), IntArg("value", 7)});
  AddOp(&constants, "ConstantFill", {}, {"cl"}, {IntsArg("shape", {2}), IntArg("dtype", TensorProto::INT64), IntArg("value", 9)});
  AddOp(&constants, "ConstantFill", {}, {"cb"}, {IntsArg("shape", {2}), IntArg("dtype", TensorProto::BOOL), IntArg("value", 1)});
  // The shape of "cf" with the extra dimension appended: 1 x 3 x 4 x 4 x 2.
  AddOp(&constants, "ConstantFill", {"cf"}, {"like"}, {IntsArg("extra_shape", {2})});
  seeds.push_back(constants);

  // One net for each operator of the reference network, so that each is
  // reached even while another is missing.
  auto with_input = [](const std::string& name, const std::vector<int64_t>& shape) {
    // Begins a net with its input blob "x" already filled, so that it runs without anything being
    // fed from outside.
    NetDef net = Named(name);
    AddOp(&net, "ConstantFill", {}, {"x"}, {IntsArg("shape", shape), FloatArg("value", 1)});
    return net;
  };
  NetDef conv = with_input("conv", {1, 3, 6, 6});
  // Four filters over the 3 channels of "x", each 3 x 3. With padding 1 and stride 1 the output
  // keeps the 6 x 6 size.
  AddFill(&conv, "w", {4, 3, 3, 3}, 0.01f);
  AddFill(&conv, "b", {4}, 0.1f);
  AddOp(&conv, "Conv", {"x", "w", "b"}, {"y"},
        {IntArg("kernel", 3), IntArg("stride", 1), IntArg("pad", 1), StringArg("order", "NCHW")});
  seeds.push_back(conv);

  NetDef conv_hw = with_input("conv_hw", {1, 2, 5, 7});
  // With 2 groups each filter sees 2 / 2 = 1 channel, hence the second dimension of 1. Height and
  // width differ in every setting except the group: the height gives (5 + 1 + 1 - 3) / 2 + 1 = 3,
  // and the width, where dilation 2 stretches the kernel of 2 to 3, gives 7 + 0 + 1 - 3 + 1 = 6.
  AddFill(&conv_hw, "w", {4, 1, 3, 2}, 0.1f);
  AddOp(&conv_hw, "Conv", {"x", "w"}, {"y"},
        {IntArg("kernel_h", 3), IntArg("kernel_w", 2), IntsArg("strides", {2, 1}), IntsArg("pads", {1, 0, 1, 1}),
         IntsArg("dilations", {1, 2}), IntArg("group", 2)});
  seeds.push_back(conv_hw);

  NetDef bn = with_input("spatial_bn", {1, 4, 3, 3});
  // One value per channel in each of the four blobs, so their length must equal the second
  // dimension of "x".
  for (const char* p : {"scale", "bias", "mean", "var"}) AddFill(&bn, p, {4}, 0.5f);
  AddOp(&bn, "SpatialBN", {"x", "scale", "bias", "mean", "var"}, {"y"},
        {IntArg("is_test", 1), FloatArg("epsilon", 1e-5f), StringArg("order", "NCHW")});
  seeds.push_back(bn);

  NetDef prelu = with_input("prelu", {1, 4, 2, 2});
  AddFill(&prelu, "slope", {4}, 0.25f);
  AddOp(&prelu, "PRelu", {"x", "slope"}, {"y"});
  seeds.push_back(prelu);

  NetDef elementwise = with_input("elementwise", {2, 3, 4});
  AddFill(&elementwise, "z", {2, 3, 4}, -0.1f);
  // Three elements match dimension 1 of the 2 x 3 x 4 tensors, which is why the broadcasting Add
  // below names axis 1.
  AddFill(&elementwise, "c", {3}, 1);
  AddOp(&elementwise, "Relu", {"z"}, {"r"});
  AddOp(&elementwise, "Sum", {"x", "r", "z"}, {"s"});
  AddOp(&elementwise, "Add", {"s", "z"}, {"a"});
  AddOp(&elementwise, "Add", {"a", "c"}, {"b"}, {IntArg("broadcast", 1), IntArg("axis", 1)});
  AddOp(&elementwise, "Dropout", {"b"}, {"d"}, {FloatArg("ratio", 0.4f), IntArg("is_test", 1)});
  seeds.push_back(elementwise);

  NetDef pool = with_input("pool", {1, 2, 6, 6});
  AddOp(&pool, "MaxPool", {"x"}, {"m"}, {IntArg("kernel", 2), IntArg("stride", 2)});
  AddOp(&pool, "AveragePool", {"x"}, {"a"}, {IntArg("kernel", 3), IntArg("pad", 1), IntArg("stride", 1)});
  // Reads the 3 x 3 maps left by the max pooling and reduces each to one value, whatever their
  // size.
  AddOp(&pool, "AveragePool", {"m"}, {"g"}, {IntArg("global_pooling", 1)});
  seeds.push_back(pool);

  NetDef fc = with_input("fc", {2, 3, 2});
  AddOp(&fc, "Flatten", {"x"}, {"f"}, {IntArg("axis", 1)});
  // Flattening 2 x 3 x 2 at axis 1 gives 2 x 6, so the weights need 6 columns; 5 rows give a 2 x 5
  // result.
  AddFill(&fc, "w", {5, 6}, 0.5f);
  AddFill(&fc, "b", {5}, 0.5f);
  AddOp(&fc, "FC", {"f", "w", "b"}, {"y"}, {IntArg("axis", 1)});
  seeds.push_back(fc);

  // A residual unit, the run of operators that nets fuse.
  NetDef unit = with_input("residual", {1, 4, 6, 6});
  auto add_bn = [&unit](const std::string& in, const std::string& out, int64_t c) {
    // The parameter blobs are named after the output, so each normalisation in the unit has its
    // own four. The count c must be the number of channels of the input.
    for (const char* p : {"_s", "_b", "_m", "_v"}) AddFill(&unit, out + p, {c}, 0.5f);
    AddOp(&unit, "SpatialBN", {in, out + "_s", out + "_b", out + "_m", out + "_v"}, {out},
          {IntArg("is_test", 1), FloatArg("epsilon", 1e-5f)});
  };
  add_bn("x", "bn0", 4);
  AddFill(&unit, "w1", {8, 4, 3, 3}, 0.01f);
  AddOp(&unit, "Conv", {"bn0", "w1"}, {"c1"}, {IntArg("kernel", 3), IntArg("pad", 1)});
  add_bn("c1", "bn1", 8);
  AddFill(&unit, "slope", {8}, 0.25f);
  AddOp(&unit, "PRelu", {"bn1", "slope"}, {"p1"});
  AddFill(&unit, "w2", {8, 8, 3, 3}, 0.01f);
  // Stride 2 halves the maps: (6 + 2 - 3) / 2 + 1 = 3, rounding down. The shortcut below must
  // arrive at the same shape.
  AddOp(&unit, "Conv", {"p1", "w2"}, {"c2"}, {IntArg("kernel", 3), IntArg("pad", 1), IntArg("stride", 2)});
  add_bn("c2", "bn2", 8);
  AddFill(&unit, "ws", {8, 4, 1, 1}, 0.1f);
  // The shortcut starts from "x", not from "bn0". Its 1 x 1 kernel with stride 2 gives (6 - 1) / 2
  // + 1 = 3 and 8 channels, so both inputs of the Sum are 1 x 8 x 3 x 3.
  AddOp(&unit, "Conv", {"x", "ws"}, {"cs"}, {IntArg("kernel", 1), IntArg("stride", 2)});
  add_bn("cs", "bns", 8);
  AddOp(&unit, "Sum", {"bn2", "bns"}, {"sum"});
  AddOp(&unit, "Relu", {"sum"}, {"out"});
  seeds.push_back(unit);

  NetDef engines = Named("engines");
  // An engine list with an empty entry in the middle, followed by an operator that works in place
  // on "v" and names a single engine.
  AddFill(&engines, "v", {4})->set_engine("FAST,,SLOW");
  AddOp(&engines, "Relu", {"v"}, {"v"})->set_engine("NOPE");
  seeds.push_back(engines);

  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  // Stops at the first file that cannot be written and returns 1; seeds written before it stay in
  // the folder.
  for (const NetDef& net : Seeds()) {
    const std::string path = std::string(argv[1]) + "/" + net.name() + ".pb";
    if (!caffe2::WriteProtoToBinaryFile(net, path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
