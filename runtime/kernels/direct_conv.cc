/*
 * Runs a convolution as many small oneDNN convolutions, each computing one image's slab of output
 * rows for one chunk of output channels. Plan cuts the output into tiles, makes one primitive per
 * distinct tile shape and reserves the packed weights; SetWeights then fills weights and bias, and
 * Run hands the tiles to the pool. That order is required, because the later steps work from the
 * tables Plan builds, and a new Plan drops the weights. Tiles refer to variants and packed weights
 * by index. Tiles write separate parts of the output, while buffers and memory handles that change
 * during a run belong to a thread.
 */
#include "direct_conv.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

#include "../operators/dnnl_utils.h"

namespace caffe2 {
namespace kernels {

using dnnl::memory;
using Tag = memory::format_tag;

bool ConvProblem::operator==(const ConvProblem& o) const {
  const ConvWindow& a = window;
  const ConvWindow& b = o.window;
  return n == o.n && c == o.c && h == o.h && w == o.w && m == o.m && oh == o.oh && ow == o.ow &&
         plain_src == o.plain_src && block == o.block && a.kernel == b.kernel && a.stride == b.stride &&
         a.dilation == b.dilation && a.pads == b.pads;
}

// x and y are NCHW shapes and must have four entries each. The batch size is taken from x alone,
// and the block from ActivationBlock() rather than from the caller.
ConvProblem ConvProblem::Of(const std::vector<int64_t>& x, const std::vector<int64_t>& y, const ConvWindow& window,
                            bool plain_src) {
  ConvProblem p;
  p.n = x[0];
  p.c = x[1];
  p.h = x[2];
  p.w = x[3];
  p.m = y[1];
  p.oh = y[2];
  p.ow = y[3];
  p.window = window;
  p.plain_src = plain_src;
  p.block = ActivationBlock();
  return p;
}

ConvTiling ChooseConvTiling(const ConvProblem& p, int threads) {
  const int64_t blocks = (p.m + p.block - 1) / p.block;
  // With one thread there is nothing to share out, and a tile covering all rows can write straight
  // into the output.
  if (threads <= 1) return {1, p.oh};
  const int64_t weights = p.m * p.c * p.window.kernel[0] * p.window.kernel[1] * 4;
  // Both sizes are in bytes, at 4 per float. For 512 to 512 channels, 3x3 at 7x7 and one image,
  // the weights take 9437184 and the activations 200704; 16 times the latter is 3211264, so the
  // weights decide. With block 8 and 8 threads that gives min(64, 16) = 16 chunks.
  const int64_t activations = (p.c * p.h * p.w + p.m * p.oh * p.ow) * p.n * 4;
  // Weights far larger than the activations come from memory on every run:
  // each chunk of them is read by one tile only, which takes all rows.
  // Measured on the reference network's deep layers (bench/kernels).
  if (weights >= 16 * activations) return {std::min<int64_t>(blocks, 2 * threads), p.oh};
  // Chunks of 32 output channels and more keep the kernels near their peak;
  // 64 where the weights of a chunk stay within a core's cache.
  ConvTiling t;
  const int64_t weights_of_64 = 64 * p.c * p.window.kernel[0] * p.window.kernel[1] * 4;
  // The limit is 256 KiB. With 3x3 kernels, 64 input channels need 147456 bytes and get chunks of
  // 64; 128 input channels need 294912 and get 32.
  const int64_t channels = weights_of_64 <= (256 << 10) ? 64 : 32;
  const int64_t chunk_blocks = std::max<int64_t>(1, std::min<int64_t>(blocks, channels / p.block));
  t.chunks = (blocks + chunk_blocks - 1) / chunk_blocks;
  // About four tiles a thread, so that stealing evens out the ends.
  const int64_t target = 4 * std::max(1, threads);
  const int64_t per_row = p.n * t.chunks;
  // Solves tiles = n * chunks * oh / rows for the rows. With 56 output rows, 2 chunks, one image
  // and 4 threads, 112 / 16 gives slabs of 7 rows, hence 8 slabs and 16 tiles. The lower bound
  // covers a quotient of 0; the cap below covers images and chunks that already exceed the target.
  t.rows = std::max<int64_t>(1, (p.oh * per_row) / std::max<int64_t>(1, target));
  t.rows = std::min(t.rows, p.oh);
  return t;
}

void DirectConv::Plan(const ConvProblem& p, int threads) { Plan(p, ChooseConvTiling(p, threads)); }

void DirectConv::Plan(const ConvProblem& p, const ConvTiling& tiling) {
  // All tables go together: tiles index into variants and packed weights, and a context left over
  // would describe the memory of an old variant.
  tiles_.clear();
  variants_.clear();
  packed_.clear();
  bias_mems_.clear();
  contexts_.clear();
  problem_ = p;
  tiling_ = tiling;
  const ConvWindow& win = p.window;
  const int64_t block = p.block;
  const int64_t blocks = (p.m + block - 1) / block;
  // Keeping chunks between 1 and blocks leaves no chunk empty. Chunk bounds fall on whole channel
  // blocks, so two tiles never share one.
  const int64_t chunks = std::max<int64_t>(1, std::min(tiling.chunks, blocks));
  // Chunk k: output channel blocks [first_block(k), first_block(k + 1)).
  auto first_block = [&](int64_t k) { return k * blocks / chunks; };
  const int64_t stride = win.stride[0];
  const int64_t extent = win.Extent(0);
  int64_t rows = std::max<int64_t>(1, std::min(tiling.rows, p.oh));
  // Every slab must read at least one input row; if one would lie wholly in
  // the padding, one slab takes all rows.
  for (int64_t y0 = 0; y0 < p.oh; y0 += rows) {
    const int64_t y1 = std::min(p.oh, y0 + rows);
    const int64_t begin = y0 * stride - win.pads[0];
    const int64_t end = std::min<int64_t>((y1 - 1) * stride - win.pads[0] + extent, p.h);
    // Example: with kernel 3, top padding 3 and slabs of one row, the first slab spans input rows
    // -3 to -1, so end is 0 and no real row is read.
    if (end - std::max<int64_t>(begin, 0) < 1) {
      rows = p.oh;
      break;
    }
  }

  SingleThreadedKernels single;
  const dnnl::engine& engine = dnnl_utils::Engine();
  // The key holds what differs between tiles: output channels, rows out, rows in, and padding
  // above and below. Images and inner slabs of equal shape therefore share one primitive.
  std::map<std::tuple<int64_t, int64_t, int64_t, int, int>, int> variant_of;
  try {
    for (int64_t n = 0; n < p.n; ++n) {
      for (int64_t y0 = 0; y0 < p.oh; y0 += rows) {
        const int64_t y1 = std::min(p.oh, y0 + rows);
        const int64_t begin = y0 * stride - win.pads[0];
        const int64_t needed_end = (y1 - 1) * stride - win.pads[0] + extent;
        // Up to stride - 1 rows more, which the output size rounds away:
        // strided kernels keep to their fast path when the rows fill whole
        // strides.
        const int64_t end = std::min<int64_t>(needed_end + stride - 1, p.h);
        // Example with 56 input rows, kernel 3, stride 2 and padding 1: output rows 7 to 13 start
        // at input row 13 and need rows up to 28 exclusive. One extra row makes end 29, so 16 rows
        // are read and neither side is padded.
        const int64_t row0 = std::max<int64_t>(begin, 0);
        const int pad_t = static_cast<int>(std::max<int64_t>(0, -begin));
        // Counted from needed_end, not from end, because the extra rows are optional and must not
        // create padding.
        const int pad_b = static_cast<int>(std::max<int64_t>(0, needed_end - p.h));
        for (int64_t chunk = 0; chunk < chunks; ++chunk) {
          const int64_t oc0 = first_block(chunk) * block;
          // Only the last chunk can hold fewer channels than its blocks: 20 channels in 3 chunks
          // of one 8-channel block give 8, 8 and 4.
          const int64_t oc = std::min(first_block(chunk + 1) * block, p.m) - oc0;
          const auto key = std::make_tuple(oc, y1 - y0, end - row0, pad_t, pad_b);
          auto it = variant_of.find(key);
          if (it == variant_of.end()) {
            Variant v;
            v.oc = oc;
            v.rows_out = y1 - y0;
            v.rows_in = end - row0;
            v.pad_t = pad_t;
            v.pad_b = pad_b;
            v.full_input = v.rows_in == p.h;
            v.full_output = v.rows_out == p.oh;
            const memory::desc src({1, p.c, v.rows_in, p.w}, memory::data_type::f32,
                                   p.plain_src ? Tag::nchw : (block == 16 ? Tag::nChw16c : Tag::nChw8c));
            const memory::desc dst({1, oc, v.rows_out, p.ow}, memory::data_type::f32,
                                   block == 16 ? Tag::nChw16c : Tag::nChw8c);
            // oneDNN chooses the weights layout for each variant, which is why SetWeights has to
            // reorder the weights.
            const memory::desc weights({oc, p.c, win.kernel[0], win.kernel[1]}, memory::data_type::f32, Tag::any);
            const memory::desc bias({oc}, memory::data_type::f32, Tag::a);
            // oneDNN counts dilation from 0, so 1 is subtracted. The slab's own padding replaces
            // the window's top and bottom values, while left and right stay as given.
            const dnnl::convolution_forward::desc desc(
                dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src, weights, bias, dst,
                {win.stride[0], win.stride[1]}, {win.dilation[0] - 1, win.dilation[1] - 1}, {pad_t, win.pads[1]},
                {pad_b, win.pads[3]});
            dnnl::primitive_attr attr;
            // The scratchpad is passed in at execution, so several threads can run the same
            // primitive at once, each with its own buffer.
            attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
            const dnnl::convolution_forward::primitive_desc pd(desc, attr, engine);
            dnnl_utils::EnsureJitMemory();
            v.primitive = dnnl::convolution_forward(pd);
            v.src_desc = pd.src_desc();
            v.dst_desc = pd.dst_desc();
            v.weights_desc = pd.weights_desc();
            v.scratchpad_bytes = pd.scratchpad_desc().get_size();
            v.impl = pd.impl_info_str();
            variants_.push_back(std::move(v));
            // An index is kept because variants_ may move its elements as it grows.
            it = variant_of.emplace(key, static_cast<int>(variants_.size()) - 1).first;
          }
          Tile t;
          t.n = n;
          t.oc0 = oc0;
          t.y0 = y0;
          t.row0 = row0;
          t.variant = it->second;
          t.chunk = static_cast<int>(chunk);
          // One packed copy per chunk and weights layout.
          const Variant& v = variants_[t.variant];
          t.weights = -1;
          for (size_t k = 0; k < packed_.size(); ++k) {
            // Slabs of one chunk can have different variants, for instance through their padding,
            // yet share the packed copy when the layouts are equal.
            if (packed_[k].oc0 == oc0 && variants_[packed_[k].variant].weights_desc == v.weights_desc) {
              t.weights = static_cast<int>(k);
            }
          }
          if (t.weights < 0) {
            packed_.push_back({oc0, t.variant, dnnl_utils::OwnedMemory(v.weights_desc)});
            t.weights = static_cast<int>(packed_.size()) - 1;
          }
          tiles_.push_back(t);
        }
      }
    }
    // Sized once here and later refilled in place: the memories below point into this buffer, so
    // resizing it would leave them dangling.
    bias_.assign(static_cast<size_t>(blocks * block), 0.f);
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
      const int64_t oc0 = first_block(chunk) * block;
      const int64_t oc = std::min(first_block(chunk + 1) * block, p.m) - oc0;
      bias_mems_.emplace_back(memory::desc({oc}, memory::data_type::f32, Tag::a), engine, bias_.data() + oc0);
    }
  } catch (const dnnl::error& e) {
    // A plan that failed halfway must not leave tiles behind that refer to incomplete tables.
    tiles_.clear();
    dnnl_utils::Rethrow(e, "to make the tiles of a convolution");
  }
}

// Takes weights in output, input, height, width order and packs each copy as its own task. scale
// multiplies the weights of each output channel but not the bias; a null bias means zeros.
void DirectConv::SetWeights(ThreadPool* pool, const float* weights, const float* bias, const float* scale) {
  const ConvProblem& p = problem_;
  const int64_t per_oc = p.c * p.window.kernel[0] * p.window.kernel[1];
  pool->run(
      [&](size_t k) {
        Packed& packed = packed_[k];
        const Variant& v = variants_[packed.variant];
        const memory::desc plain({v.oc, p.c, p.window.kernel[0], p.window.kernel[1]}, memory::data_type::f32,
                                 Tag::oihw);
        const float* chunk = weights + packed.oc0 * per_oc;
        if (scale != nullptr) {
          // The scaled weights go to a scratch buffer, so the caller's array stays unchanged.
          float* scaled = ThreadScratch(3, static_cast<size_t>(v.oc * per_oc) * sizeof(float));
          for (int64_t o = 0; o < v.oc; ++o) {
            const float a = scale[packed.oc0 + o];
            for (int64_t i = 0; i < per_oc; ++i) scaled[o * per_oc + i] = chunk[o * per_oc + i] * a;
          }
          chunk = scaled;
        }
        dnnl_utils::Reorder(memory(plain, dnnl_utils::Engine(), const_cast<float*>(chunk)), packed.memory);
      },
      packed_.size());
  // Clearing first removes an earlier bias and keeps the channels that pad the last block at zero.
  std::fill(bias_.begin(), bias_.end(), 0.f);
  if (bias != nullptr) std::copy(bias, bias + p.m, bias_.begin());
}

void DirectConv::Run(ThreadPool* pool, const float* src, float* dst, const Epilogue& epilogue, const float* in_alpha,
                     const float* in_beta) {
  const size_t threads = static_cast<size_t>(pool->getNumThreads());
  // The tables are sized before any tile starts. Tiles then index them without a lock, each thread
  // using only its own row.
  if (contexts_.size() < threads) contexts_.resize(threads);
  for (auto& per_thread : contexts_) per_thread.resize(variants_.size());
  pool->run([&](size_t t) { RunTile(tiles_[t], src, dst, epilogue, in_alpha, in_beta); }, tiles_.size());
}

void DirectConv::RunTile(const Tile& tile, const float* src, float* dst, const Epilogue& epilogue, const float* in_alpha,
                         const float* in_beta) {
  const ConvProblem& p = problem_;
  const Variant& v = variants_[tile.variant];
  Context& ctx = contexts_[static_cast<size_t>(ThreadPool::CurrentThreadIndex())][static_cast<size_t>(tile.variant)];
  const dnnl::engine& engine = dnnl_utils::Engine();
  // The memory objects are made without a buffer, once per thread and variant; later tiles only
  // change their data pointers.
  if (!ctx.made) {
    ctx.src = memory(v.src_desc, engine, DNNL_MEMORY_NONE);
    ctx.dst = memory(v.dst_desc, engine, DNNL_MEMORY_NONE);
    if (v.scratchpad_bytes > 0) {
      ctx.scratchpad = memory(memory::desc({static_cast<memory::dim>(v.scratchpad_bytes)}, memory::data_type::u8, Tag::a),
                              engine, DNNL_MEMORY_NONE);
    }
    ctx.made = true;
  }
  const int64_t block = p.block;
  const int64_t in_blocks = (p.c + block - 1) / block;
  const int64_t out_blocks = (p.m + block - 1) / block;
  // A blocked image is padded to whole blocks: 20 channels with block 8 take up 24.
  const int64_t in_image = p.plain_src ? p.c * p.h * p.w : in_blocks * p.h * p.w * block;
  const int64_t out_plane = p.oh * p.ow * block;

  // Input: the image itself, or a dense copy of the slab's rows (of all
  // rows, when the input is to be scaled and shifted on the way).
  const float* image = src + tile.n * in_image;
  const float* in = image;
  // A slab needs a dense copy because the primitive expects planes of rows_in rows, while the
  // image's planes are p.h rows apart.
  if (!v.full_input || in_alpha != nullptr) {
    float* slab = ThreadScratch(0, v.src_desc.get_size());
    const int64_t pixels = v.rows_in * p.w;
    if (p.plain_src) {
      for (int64_t c = 0; c < p.c; ++c) {
        const float* from = image + (c * p.h + tile.row0) * p.w;
        float* to = slab + c * pixels;
        // Only real input rows are shifted. The padding is given to the primitive as a count and
        // never stored, so beta does not reach it.
        if (in_alpha != nullptr) {
          for (int64_t i = 0; i < pixels; ++i) to[i] = from[i] * in_alpha[c] + in_beta[c];
        } else {
          std::memcpy(to, from, static_cast<size_t>(pixels) * sizeof(float));
        }
      }
    } else {
      for (int64_t cb = 0; cb < in_blocks; ++cb) {
        const float* from = image + (cb * p.h + tile.row0) * p.w * block;
        float* to = slab + cb * pixels * block;
        if (in_alpha != nullptr) {
          AffineRun(from, to, pixels, p.block, in_alpha + cb * block, in_beta + cb * block);
        } else {
          std::memcpy(to, from, static_cast<size_t>(pixels * block) * sizeof(float));
        }
      }
    }
    in = slab;
  }
  // Output: in place when the tile covers whole channel planes, unless the
  // residual to add lies there (the output may take over its buffer).
  const int64_t cb0 = tile.oc0 / block;
  // Counted in floats: with 64 output channels, block 8 and 7x7 planes, out_plane is 392, and
  // channel 32 of image 1 starts at 8 * 392 + 4 * 392 = 4704.
  const int64_t out_offset = tile.n * out_blocks * out_plane + cb0 * out_plane;
  // Writing in place would destroy a residual held in dst before it is added. Only the start
  // addresses are compared, so the residual must be exactly this buffer or a separate one.
  const bool in_place = v.full_output && epilogue.residual != dst;
  float* out = in_place ? dst + out_offset : ThreadScratch(1, v.dst_desc.get_size());

  ctx.src.set_data_handle(const_cast<float*>(in));
  ctx.dst.set_data_handle(out);
  dnnl_exec_arg_t args[5] = {{DNNL_ARG_SRC, ctx.src.get()},
                             {DNNL_ARG_WEIGHTS, packed_[static_cast<size_t>(tile.weights)].memory.get()},
                             {DNNL_ARG_BIAS, bias_mems_[static_cast<size_t>(tile.chunk)].get()},
                             {DNNL_ARG_DST, ctx.dst.get()},
                             {DNNL_ARG_SCRATCHPAD, nullptr}};
  // The scratchpad argument comes last so that it can be left out by count when the primitive
  // needs none.
  int nargs = 4;
  if (v.scratchpad_bytes > 0) {
    // The input slab, the output tile and the scratchpad are all in use at once, hence three
    // different scratch numbers.
    ctx.scratchpad.set_data_handle(ThreadScratch(2, v.scratchpad_bytes));
    args[4].memory = ctx.scratchpad.get();
    nargs = 5;
  }
  dnnl_utils::ExecuteArgs(v.primitive, nargs, args, "a convolution tile");

  // The epilogue, and the copy out of a partial tile, one channel block at a time.
  const int64_t blocks = (v.oc + block - 1) / block;
  const int64_t pixels = v.rows_out * p.ow;
  if (in_place) {
    // The primitive has already written the final values into dst.
    if (epilogue.empty()) return;
    for (int64_t j = 0; j < blocks; ++j) {
      float* run = out + j * out_plane;
      ApplyEpilogue(epilogue, run, run, out_offset + j * out_plane, (cb0 + j) * block, pixels, p.block);
    }
    return;
  }
  for (int64_t j = 0; j < blocks; ++j) {
    // A partial tile starts y0 rows into each plane: row 7 at width 56 and block 8 is 3136 floats
    // in.
    const int64_t offset = out_offset + j * out_plane + tile.y0 * p.ow * block;
    // Blocks lie pixels * block apart in the tile but out_plane apart in dst. An empty epilogue
    // still has to pass through here, as it does the copy. When the residual is dst itself, the
    // addition has to come first, since every step writes over dst.
    ApplyEpilogue(epilogue, out + j * pixels * block, dst + offset, offset, (cb0 + j) * block, pixels, p.block);
  }
}

std::string DirectConv::Describe() const {
  std::ostringstream s;
  s << tiles_.size() << " tiles: " << tiling_.chunks << " channel chunks x slabs of " << tiling_.rows << " rows";
  std::map<std::string, int> impls;
  // Counts distinct tile shapes per implementation, not tiles.
  for (const Variant& v : variants_) ++impls[v.impl];
  for (const auto& entry : impls) s << ", " << entry.first << " x" << entry.second;
  return s.str();
}

}  // namespace kernels
}  // namespace caffe2
