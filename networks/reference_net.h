#pragma once
// The reference network: a residual network over a (1, 3, 112, 112) image
// that ends in a 512-value embedding, with weights from a fixed seed.
#include "caffe2/proto/caffe2.pb.h"

namespace networks {

// Input and output blobs of the prediction net, fixed by the module.
inline constexpr char kInputBlob[] = "1";
inline constexpr char kOutputBlob[] = "324";
inline constexpr char kPredictNetName[] = "kestrom_reference";
inline constexpr char kInitNetName[] = "kestrom_reference_init";

// Fills init (every parameter and the input blob) and predict (the
// inference graph). Both are cleared first; every call gives the same nets.
void build_reference_network(caffe2::NetDef* init, caffe2::NetDef* predict);

}  // namespace networks
