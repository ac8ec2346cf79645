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

NetDef Named(const std::string& name) {
  NetDef net;
  net.set_name(name);
  return net;
}

std::vector<NetDef> Seeds() {
  std::vector<NetDef> seeds;

  NetDef fills = Named("fills");
  AddFill(&fills, "f", {2, 3});
  AddOp(&fills, "GivenTensorIntFill", {}, {"i32"}, {IntsArg("shape", {3}), IntsArg("values", {1, -2, 3})});
  AddOp(&fills, "GivenTensorInt64Fill", {}, {"i64"}, {IntsArg("shape", {1, 2}), IntsArg("values", {1LL << 40, -5})});
  AddOp(&fills, "GivenTensorFill", {"f"}, {"g"}, {FloatsArg("values", {1, 2, 3, 4, 5, 6})});
  seeds.push_back(fills);

  NetDef constants = Named("constants");
  constants.mutable_device_option()->set_device_type(0);
  AddOp(&constants, "ConstantFill", {}, {"cf"}, {IntsArg("shape", {1, 3, 4, 4}), FloatArg("value", 0.5f)});
  AddOp(&constants, "ConstantFill", {}, {"ci"}, {IntsArg("shape", {2}), IntArg("dtype", TensorProto::INT32), IntArg("value", 7)});
  AddOp(&constants, "ConstantFill", {}, {"cl"}, {IntsArg("shape", {2}), IntArg("dtype", TensorProto::INT64), IntArg("value", 9)});
  AddOp(&constants, "ConstantFill", {}, {"cb"}, {IntsArg("shape", {2}), IntArg("dtype", TensorProto::BOOL), IntArg("value", 1)});
  AddOp(&constants, "ConstantFill", {"cf"}, {"like"}, {IntsArg("extra_shape", {2})});
  seeds.push_back(constants);

  // A small network of the operators the reference network uses.
  NetDef conv = Named("conv");
  conv.add_external_output("out");
  AddOp(&conv, "ConstantFill", {}, {"x"}, {IntsArg("shape", {1, 3, 6, 6}), FloatArg("value", 1)});
  AddFill(&conv, "w", {4, 3, 3, 3}, 0.01f);
  AddFill(&conv, "b", {4}, 0.1f);
  AddOp(&conv, "Conv", {"x", "w", "b"}, {"c"},
        {IntArg("kernel", 3), IntArg("stride", 1), IntArg("pad", 1), StringArg("order", "NCHW")});
  AddFill(&conv, "scale", {4}, 1);
  AddFill(&conv, "bias", {4}, 0.1f);
  AddFill(&conv, "mean", {4}, 0.2f);
  AddFill(&conv, "var", {4}, 1);
  AddOp(&conv, "SpatialBN", {"c", "scale", "bias", "mean", "var"}, {"bn"},
        {IntArg("is_test", 1), FloatArg("epsilon", 1e-5f), StringArg("order", "NCHW")});
  AddFill(&conv, "slope", {4}, 0.25f);
  AddOp(&conv, "PRelu", {"bn", "slope"}, {"pr"});
  AddOp(&conv, "Relu", {"pr"}, {"r"});
  AddOp(&conv, "Sum", {"r", "bn"}, {"s"});
  AddOp(&conv, "Add", {"s", "b"}, {"a"}, {IntArg("broadcast", 1), IntArg("axis", 1)});
  AddOp(&conv, "MaxPool", {"a"}, {"mp"}, {IntArg("kernel", 2), IntArg("stride", 2)});
  AddOp(&conv, "AveragePool", {"mp"}, {"ap"}, {IntArg("global_pooling", 1)});
  AddOp(&conv, "Dropout", {"ap"}, {"d"}, {FloatArg("ratio", 0.4f), IntArg("is_test", 1)});
  AddOp(&conv, "Flatten", {"d"}, {"fl"}, {IntArg("axis", 1)});
  AddFill(&conv, "fw", {2, 4}, 0.5f);
  AddFill(&conv, "fb", {2}, 0.5f);
  AddOp(&conv, "FC", {"fl", "fw", "fb"}, {"out"}, {IntArg("axis", 1)});
  seeds.push_back(conv);

  // Separate argument spellings of Conv.
  NetDef conv_hw = Named("conv_hw");
  AddOp(&conv_hw, "ConstantFill", {}, {"x"}, {IntsArg("shape", {1, 2, 5, 7}), FloatArg("value", 1)});
  AddFill(&conv_hw, "w", {4, 1, 3, 2}, 0.1f);
  AddOp(&conv_hw, "Conv", {"x", "w"}, {"y"},
        {IntArg("kernel_h", 3), IntArg("kernel_w", 2), IntsArg("strides", {2, 1}), IntsArg("pads", {1, 0, 1, 1}),
         IntsArg("dilations", {1, 2}), IntArg("group", 2)});
  seeds.push_back(conv_hw);

  NetDef engines = Named("engines");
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
  for (const NetDef& net : Seeds()) {
    const std::string path = std::string(argv[1]) + "/" + net.name() + ".pb";
    if (!caffe2::WriteProtoToBinaryFile(net, path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
