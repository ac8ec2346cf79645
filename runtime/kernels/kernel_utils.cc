/*
 * Answers which channel block and instruction set the kernels use on this CPU, each worked out
 * once per process, and lends each thread scratch buffers.
 */
#include "kernel_utils.h"

#include <oneapi/dnnl/dnnl.hpp>

#include "../operators/dnnl_utils.h"

namespace caffe2 {
namespace kernels {

int ActivationBlock() {
  // The channel block of the source layout that oneDNN prefers for a
  // typical convolution here.
  static const int block = [] {
    try {
      using dnnl::memory;
      const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
      const memory::desc src({1, 64, 8, 8}, memory::data_type::f32, memory::format_tag::any);
      const memory::desc weights({64, 64, 3, 3}, memory::data_type::f32, memory::format_tag::any);
      const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                 dnnl::algorithm::convolution_direct, src, weights, src, {1, 1},
                                                 {1, 1}, {1, 1});
      const dnnl::convolution_forward::primitive_desc pd(desc, engine);
      const auto& blocking = pd.src_desc().data.format_desc.blocking;
      // One inner block of 16 on dimension 1, the channels, is nChw16c. Every other layout, and a
      // dnnl::error on the way, ends in 8.
      if (blocking.inner_nblks == 1 && blocking.inner_idxs[0] == 1 && blocking.inner_blks[0] == 16) return 16;
    } catch (const dnnl::error&) {
    }
    return 8;
  }();
  return block;
}

bool HasAvx2Fma() {
#if defined(__x86_64__)
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
#else
  return false;
#endif
}

float* ThreadScratch(int slot, size_t bytes) {
  thread_local dnnl_utils::Buffer scratch[kScratchSlots];
  // The buffers are thread_local, so no lock is needed. A second request for a slot on the same
  // thread takes over the first one's memory, and slot must be below kScratchSlots.
  scratch[slot].Resize(bytes);
  return scratch[slot].data();
}

}  // namespace kernels
}  // namespace caffe2
