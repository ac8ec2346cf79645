// Writes the small network pairs that the module's test variants embed:
//   kestrom-module-fixtures <variant> <init net file> <prediction net file>
// Each pair breaks one part of the contract between the module and its nets.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "caffe2/proto/caffe2.pb.h"

namespace {

using caffe2::NetDef;
using caffe2::OperatorDef;

// Dims of the tiny net's weight: the FC reads every input position.
constexpr int kTinyOutputs = 4;
// The product is 37632, the element count of the {1, 3, 112, 112} fill in add_input_fill. The two
// must change together, or the FC's weight no longer fits the flattened input.
constexpr int kInputSize = 3 * 112 * 112;

// The net owns the returned operator, so callers add arguments through the pointer and must not
// delete it. Inputs are appended in list order, and operators find them by that position.
OperatorDef* add_op(NetDef* net, const char* type, std::initializer_list<const char*> inputs,
                    std::initializer_list<const char*> outputs) {
  OperatorDef* op = net->add_op();
  op->set_type(type);
  for (const char* input : inputs) op->add_input(input);
  for (const char* output : outputs) op->add_output(output);
  return op;
}

// An empty list still adds the named argument, just without values, which is not the same as
// leaving the argument out.
void add_ints(OperatorDef* op, const char* name, std::initializer_list<int64_t> values) {
  caffe2::Argument* arg = op->add_arg();
  arg->set_name(name);
  for (int64_t v : values) arg->add_ints(v);
}

void add_int(OperatorDef* op, const char* name, int64_t value) {
  caffe2::Argument* arg = op->add_arg();
  arg->set_name(name);
  arg->set_i(value);
}

void add_float(OperatorDef* op, const char* name, float value) {
  caffe2::Argument* arg = op->add_arg();
  arg->set_name(name);
  arg->set_f(value);
}

// The init net has to make blob "1", because the prediction nets that read it contain no operator
// that creates it.
void add_input_fill(NetDef* init) { add_ints(add_op(init, "ConstantFill", {}, {"1"}), "shape", {1, 3, 112, 112}); }

// W[k][i] = ((7 i + 13 k) mod 17 - 8) / 16 and b[k] = (k - 1.5) / 4, exact in
// float32, so the tests can rebuild them.
void add_tiny_parameters(NetDef* init) {
  OperatorDef* w = add_op(init, "GivenTensorFill", {}, {"fc_w"});
  // The loops below must append exactly 4 * 37632 = 150528 values for this shape, in row-major
  // order: k, the output, is the outer loop.
  add_ints(w, "shape", {kTinyOutputs, kInputSize});
  caffe2::Argument* w_values = w->add_arg();
  w_values->set_name("values");
  for (int k = 0; k < kTinyOutputs; ++k) {
    // For k = 1, i = 2: (14 + 13) mod 17 = 10, less 8 is 2, over 16 gives 0.125. The values run
    // from -0.5 to 0.5 in steps of 1/16.
    for (int i = 0; i < kInputSize; ++i) w_values->add_floats(static_cast<float>((7 * i + 13 * k) % 17 - 8) / 16.0f);
  }
  OperatorDef* b = add_op(init, "GivenTensorFill", {}, {"fc_b"});
  add_ints(b, "shape", {kTinyOutputs});
  caffe2::Argument* b_values = b->add_arg();
  b_values->set_name("values");
  // Gives -0.375, -0.125, 0.125 and 0.375.
  for (int k = 0; k < kTinyOutputs; ++k) b_values->add_floats((static_cast<float>(k) - 1.5f) / 4.0f);
}

// The blob names fc_w and fc_b tie this net to tiny_predict, which reads both without defining
// them.
void tiny_init(NetDef* init) {
  init->set_name("tiny_init");
  add_input_fill(init);
  add_tiny_parameters(init);
}

// "324" = FC(Flatten("1")), shape (1, 4).
void tiny_predict(NetDef* predict) {
  predict->set_name("tiny_predict");
  // Flatten turns {1, 3, 112, 112} into {1, 37632}, so the columns match those of fc_w.
  add_op(predict, "Flatten", {"1"}, {"flat"});
  add_op(predict, "FC", {"flat", "fc_w", "fc_b"}, {"324"});
}

// A prediction net that reads "1" and writes "324" with a fill of the given dtype and dims.
void fill_output_predict(NetDef* predict, int dtype, const std::vector<int64_t>* shape, float value) {
  predict->set_name("fill_predict");
  // No later operator reads "flat"; this step is here so that the net consumes "1" although its
  // output is a plain fill.
  add_op(predict, "Flatten", {"1"}, {"flat"});
  OperatorDef* fill = add_op(predict, "ConstantFill", {}, {"324"});
  // A null shape leaves the argument out altogether, which is how output_scalar asks for a tensor
  // without dims.
  if (shape != nullptr) {
    caffe2::Argument* arg = fill->add_arg();
    arg->set_name("shape");
    for (int64_t d : *shape) arg->add_ints(d);
  }
  add_int(fill, "dtype", dtype);
  // The value goes into the field that fits the dtype: f for FLOAT, i for the rest. The cast to
  // int64_t drops a fraction, so integer variants should pass whole numbers, as output_int does
  // with 3.
  if (dtype == caffe2::TensorProto::FLOAT) add_float(fill, "value", value);
  else add_int(fill, "value", static_cast<int64_t>(value));
}

// "324" = Relu(Conv("1", conv_w)), 3x3 with padding 1, shape (1, 2, 112, 112):
// a run that the optimiser fuses, and no declared outputs. Weights
// conv_w[o][c][i][j] = ((5 o + 3 c + 7 i + 11 j) mod 9 - 4) / 8.
void fused_output_nets(NetDef* init, NetDef* predict) {
  init->set_name("fused_output_init");
  add_input_fill(init);
  OperatorDef* w = add_op(init, "GivenTensorFill", {}, {"conv_w"});
  add_ints(w, "shape", {2, 3, 3, 3});
  caffe2::Argument* values = w->add_arg();
  values->set_name("values");
  for (int o = 0; o < 2; ++o) {
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 3; ++i) {
        // For o = 1, c = 0, i = 0, j = 1: 16 mod 9 = 7, less 4 is 3, over 8 gives 0.375. The four
        // loops append 2 * 3 * 3 * 3 = 54 values, in the order of the shape above.
        for (int j = 0; j < 3; ++j) values->add_floats(static_cast<float>((5 * o + 3 * c + 7 * i + 11 * j) % 9 - 4) / 8.0f);
      }
    }
  }
  predict->set_name("fused_output_predict");
  OperatorDef* conv = add_op(predict, "Conv", {"1", "conv_w"}, {"conv"});
  add_int(conv, "kernel", 3);
  // One pixel of padding on each side keeps the size with a 3x3 kernel: 112 + 2 - 3 + 1 = 112.
  add_int(conv, "pad", 1);
  add_op(predict, "Relu", {"conv"}, {"324"});
}

using Maker = std::function<void(NetDef* init, NetDef* predict)>;

// The table is built on the first call and lives until the program ends, so the iterator that main
// keeps stays valid. A new variant needs just an entry here; its key is the command-line name.
const std::map<std::string, Maker>& variants() {
  static const std::map<std::string, Maker> table = {
      {"tiny", [](NetDef* init, NetDef* predict) {
         tiny_init(init);
         tiny_predict(predict);
       }},
      // The tiny nets; the module's body is what fails (failing_store.cc).
      {"failing_store", [](NetDef* init, NetDef* predict) {
         tiny_init(init);
         tiny_predict(predict);
       }},
      {"unregistered_net_type", [](NetDef* init, NetDef* predict) {
         tiny_init(init);
         tiny_predict(predict);
         // Set after tiny_predict has filled the net, so the type is the one thing that differs
         // from the tiny variant.
         predict->set_type("kestrom_no_such_net_type");
       }},
      // The last operator reports failure without throwing; the blobs before it stay.
      {"init_reports_failure", [](NetDef* init, NetDef* predict) {
         tiny_init(init);
         add_op(init, "KestromReportFailure", {}, {});
         tiny_predict(predict);
       }},
      // Makes 16 MB of blobs, then throws: a failed construction must release them.
      {"init_throws", [](NetDef* init, NetDef* predict) {
         init->set_name("throwing_init");
         add_input_fill(init);
         add_ints(add_op(init, "ConstantFill", {}, {"ballast"}), "shape", {4 * 1024 * 1024});
         OperatorDef* bad = add_op(init, "GivenTensorFill", {}, {"bad"});
         // The shape asks for three values but one is given below; this mismatch is what makes the
         // operator throw, after the ballast blob has been made.
         add_ints(bad, "shape", {3});
         caffe2::Argument* values = bad->add_arg();
         values->set_name("values");
         values->add_floats(1.0f);
         tiny_predict(predict);
       }},
      {"predict_unnamed", [](NetDef* init, NetDef* predict) {
         tiny_init(init);
         tiny_predict(predict);
         // Has to follow tiny_predict, which sets the name.
         predict->clear_name();
       }},
      {"output_int", [](NetDef* init, NetDef* predict) {
         init->set_name("init");
         add_input_fill(init);
         const std::vector<int64_t> shape{1, 4};
         fill_output_predict(predict, caffe2::TensorProto::INT32, &shape, 3);
       }},
      {"output_empty", [](NetDef* init, NetDef* predict) {
         init->set_name("init");
         add_input_fill(init);
         // A zero among the dims means 1 * 0 * 5 = 0 elements, while the tensor still has rank 3.
         const std::vector<int64_t> shape{1, 0, 5};
         fill_output_predict(predict, caffe2::TensorProto::FLOAT, &shape, 1);
       }},
      {"output_scalar", [](NetDef* init, NetDef* predict) {
         init->set_name("init");
         add_input_fill(init);
         fill_output_predict(predict, caffe2::TensorProto::FLOAT, nullptr, 2.5f);
       }},
      {"output_missing", [](NetDef* init, NetDef* predict) {
         init->set_name("init");
         add_input_fill(init);
         predict->set_name("no_output_predict");
         add_op(predict, "Flatten", {"1"}, {"flat"});
       }},
      {"no_input_blob", [](NetDef* init, NetDef* predict) {
         init->set_name("init");
         // The init net makes "other" in place of "1". The prediction net below therefore reads no
         // input, so that the absent blob "1" is the one broken part.
         add_ints(add_op(init, "ConstantFill", {}, {"other"}), "shape", {2});
         predict->set_name("no_input_predict");
         add_ints(add_op(predict, "ConstantFill", {}, {"324"}), "shape", {1, 2});
       }},
      {"fused_output", fused_output_nets},
      // The operator throws the exception that the input's first value selects.
      {"throwing", [](NetDef* init, NetDef* predict) {
         init->set_name("init");
         add_input_fill(init);
         predict->set_name("throwing_predict");
         add_op(predict, "KestromThrow", {"1"}, {"324"});
       }},
  };
  return table;
}

bool write_net(const NetDef& net, const std::string& path) {
  std::string bytes;
  if (!net.SerializeToString(&bytes)) return false;
  // The temporary file sits beside the target, so the rename stays within one directory.
  const std::string temp = path + ".tmp";
  {
    // The enclosing block ends the stream's life, and so closes the file, before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

// Exit status 2 means a wrong argument count or an unknown variant, 1 a file that could not be
// written, 0 success.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <variant> <init net file> <prediction net file>\n";
    return 2;
  }
  const auto it = variants().find(argv[1]);
  if (it == variants().end()) {
    std::cerr << argv[0] << ": unknown variant " << argv[1] << "\n";
    return 2;
  }
  NetDef init;
  NetDef predict;
  it->second(&init, &predict);
  // The init net is written first; if that fails, the prediction net is not attempted.
  if (!write_net(init, argv[2]) || !write_net(predict, argv[3])) {
    std::cerr << argv[0] << ": cannot write " << argv[2] << " or " << argv[3] << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}
