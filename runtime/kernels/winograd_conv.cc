/*
 * Computes 3x3 convolutions by the Winograd method: overlapping input tiles are transformed,
 * multiplied element by element with weights transformed beforehand, and transformed back into
 * output tiles. The matrices for this are built at compile time from a few points. Plan fixes the
 * sizes, SetWeights then fills u_ and bias_, and Run may follow repeatedly, its pool tasks only
 * reading those two. Run either takes a block of tiles through all stages in one task or
 * transforms the whole input before the products start. Both ways go through TransformInput and
 * MultiplyAndOutput.
 */
#include "winograd_conv.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace caffe2 {
namespace kernels {

namespace {

// The transforms of F(M x M, 3 x 3), built from N - 1 finite points and
// infinity (N = M + 2) as Toom-Cook evaluation and interpolation: row j of
// B^T holds the coefficients of prod_{l != j} (x - p_l), G's row j the
// powers of p_j over that product's value at p_j, A^T's column j the powers
// of p_j; the last row or column is the point at infinity. Computed in
// double; the data transforms use them as float, the weight transform as
// double.
template <int M>
struct Points;
template <>
struct Points<2> {
  // The points must differ from one another, as MakeMatrices divides by the product of their
  // differences. With 0, 1 and -1 the matrices B^T and A^T hold only 0, 1 and -1, so Term never
  // has to multiply for M = 2.
  static constexpr double p[3] = {0.0, 1.0, -1.0};
};
template <>
struct Points<4> {
  // Chosen for the least rounding error in float (bench/kernels).
  static constexpr double p[5] = {0.0, 1.0, -1.0, 0.5, -2.0};
};

template <int M>
struct Matrices {
  static constexpr int N = M + 2;
  double bt[N][N] = {};
  double g[N][3] = {};
  double at[M][N] = {};
};

// For M = 2 and j = 0 the product is (x - 1)(x + 1), so B^T's row is -1, 0, 1, 0. Its value at the
// point 0 is -1, which makes G's row -1, 0, 0, and A^T's column is 1, 0.
template <int M>
constexpr Matrices<M> MakeMatrices() {
  constexpr int N = M + 2;
  Matrices<M> mat;
  const double* p = Points<M>::p;
  for (int j = 0; j <= N - 1; ++j) {
    // Coefficients of prod over finite l != j (all finite l for j = N - 1).
    double poly[N] = {};
    poly[0] = 1.0;
    int degree = 0;
    for (int l = 0; l < N - 1; ++l) {
      if (l == j) continue;
      // Multiplies poly by (x - p_l) in place. i runs downwards so that poly[i - 1] still holds
      // the old coefficient, and poly[0] comes last because poly[1] needs its old value.
      for (int i = degree + 1; i > 0; --i) poly[i] = poly[i - 1] - p[l] * poly[i];
      poly[0] = -p[l] * poly[0];
      ++degree;
    }
    for (int i = 0; i < N; ++i) mat.bt[j][i] = poly[i];
    // Infinity picks out the leading coefficients alone: the third weight and the last output row.
    // There is no finite value to divide by, so the row is done here.
    if (j == N - 1) {
      mat.g[j][2] = 1.0;
      mat.at[M - 1][j] = 1.0;
      continue;
    }
    double value = 0.0, power = 1.0;
    for (int i = 0; i <= degree; ++i) {
      value += poly[i] * power;
      power *= p[j];
    }
    // Starting from 1 before the first multiplication counts 0^0 as 1, so the point 0 gets the row
    // 1 / value, 0, 0.
    power = 1.0;
    for (int k = 0; k < 3; ++k) {
      mat.g[j][k] = power / value;
      power *= p[j];
    }
    power = 1.0;
    for (int i = 0; i < M; ++i) {
      mat.at[i][j] = power;
      power *= p[j];
    }
  }
  return mat;
}

template <int M>
struct Transforms {
  static constexpr int N = M + 2;
  static constexpr Matrices<M> mat = MakeMatrices<M>();
};

#if defined(__x86_64__)

// acc + c * x, with the cases that the constants make trivial folded away.
KESTROM_AVX2 inline __m256 Term(__m256 acc, __m256 x, float c) {
  if (c == 0.f) return acc;
  if (c == 1.f) return _mm256_add_ps(acc, x);
  if (c == -1.f) return _mm256_sub_ps(acc, x);
  return _mm256_fmadd_ps(x, _mm256_set1_ps(c), acc);
}

// The two data transforms as matrices L: out = L in L^T, of L's rows
// squared from its columns squared, over vectors of 8 channels.
template <int M>
struct InputMatrix {  // B^T
  static constexpr int kRows = M + 2, kCols = M + 2;
  static constexpr float At(int i, int j) { return static_cast<float>(Transforms<M>::mat.bt[i][j]); }
};
template <int M>
struct OutputMatrix {  // A^T
  static constexpr int kRows = M, kCols = M + 2;
  static constexpr float At(int i, int j) { return static_cast<float>(Transforms<M>::mat.at[i][j]); }
};

// Forms t = L in first, R x C vectors, then t L^T, R x R vectors. The output transform for M = 4
// thus goes from 36 vectors to 24 and then 16. The longest loop has 6 steps, so unrolling by 8
// covers all of them and leaves each L::At a constant for Term to fold.
template <class L>
KESTROM_AVX2 inline void Sandwich(const __m256* in, __m256* out) {
  constexpr int R = L::kRows, C = L::kCols;
  __m256 t[R * C];
#pragma GCC unroll 8
  for (int i = 0; i < R; ++i) {
#pragma GCC unroll 8
    for (int x = 0; x < C; ++x) {
      // Negative zero is the exact neutral element of addition: -0 + x gives x for +0 and -0
      // alike, so the first term needs no case of its own.
      __m256 acc = _mm256_set1_ps(-0.f);
#pragma GCC unroll 8
      for (int j = 0; j < C; ++j) acc = Term(acc, in[j * C + x], L::At(i, j));
      t[i * C + x] = acc;
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < R; ++i) {
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) {
      __m256 acc = _mm256_set1_ps(-0.f);
#pragma GCC unroll 8
      for (int x = 0; x < C; ++x) acc = Term(acc, t[i * C + x], L::At(k, x));
      out[i * R + k] = acc;
    }
  }
}

// c[r][0..16) = sum over k of a[r * lda + k] * b[k * 16 + 0..16), for R rows.
template <int R>
KESTROM_AVX2 void Gemm16(int64_t K, const float* a, int64_t lda, const float* b, float* c, int64_t ldc) {
  // Six rows need 12 accumulators, which with b0, b1 and x fill 15 of the 16 AVX registers. More
  // rows would have to spill to memory.
  __m256 acc[R][2];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (int64_t k = 0; k < K; ++k) {
    // These loads and the stores below are the aligned kind, so b and c must lie on 32-byte
    // boundaries. Steps of 16 floats, 64 bytes, keep every later row aligned too.
    const __m256 b0 = _mm256_load_ps(b + k * 16), b1 = _mm256_load_ps(b + k * 16 + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(a + r * lda + k);
      acc[r][0] = _mm256_fmadd_ps(x, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(x, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    _mm256_store_ps(c + r * ldc, acc[r][0]);
    _mm256_store_ps(c + r * ldc + 8, acc[r][1]);
  }
}

// Cuts the rows into sixes and one smaller rest, because Gemm16 takes its row count as a template
// argument: 16 rows run as 6 + 6 + 4. Zero rows do nothing.
KESTROM_AVX2 void Gemm16Rows(int64_t rows, int64_t K, const float* a, int64_t lda, const float* b, float* c,
                             int64_t ldc) {
  int64_t r = 0;
  for (; r + 6 <= rows; r += 6) Gemm16<6>(K, a + r * lda, lda, b, c + r * ldc, ldc);
  switch (rows - r) {
    case 5: Gemm16<5>(K, a + r * lda, lda, b, c + r * ldc, ldc); break;
    case 4: Gemm16<4>(K, a + r * lda, lda, b, c + r * ldc, ldc); break;
    case 3: Gemm16<3>(K, a + r * lda, lda, b, c + r * ldc, ldc); break;
    case 2: Gemm16<2>(K, a + r * lda, lda, b, c + r * ldc, ldc); break;
    case 1: Gemm16<1>(K, a + r * lda, lda, b, c + r * ldc, ldc); break;
    default: break;
  }
}

// Run fills this once and its tasks share it by reference. tiles_h and tiles_w count the tiles of
// one image, tiles those of the whole batch. Bottom and right padding need no field, since a tile
// reads zeros wherever it reaches past the image.
struct Geometry {
  int64_t h, w, oh, ow, pad_t, pad_l;
  int64_t tiles_h, tiles_w, tiles;
  int64_t k;      // padded input channels
  int block;
  int64_t in_blocks;
};

// Transformed input tiles, [element][tile][k]: tile t's row of element e
// at data + e * element_stride + (t - first_tile) * k.
struct TransformedTiles {
  // In one pass, data holds just the task's own tiles, so first_tile is its t0 and element_stride
  // is tile_block_ * k_. With the input first it holds every tile, first_tile is 0 and the stride
  // is tiles_ * k_.
  float* data;
  int64_t element_stride;
  int64_t first_tile;
};

// The input tiles [t0, t1) of all channels into v.
template <int M>
KESTROM_AVX2 void TransformInput(const Geometry& g, const float* src, const TransformedTiles& v, int64_t t0,
                                 int64_t t1, const float* alpha, const float* beta) {
  constexpr int N = M + 2;
  const int64_t per_image = g.tiles_h * g.tiles_w;
  const int64_t plane = g.h * g.w * g.block;
  const int64_t element_stride = v.element_stride;
  __m256 d[N * N], out[N * N];
  for (int64_t t = t0; t < t1; ++t) {
    // Tiles are numbered through the batch, row by row in each image. tx can use t directly as
    // per_image is a multiple of tiles_w. With images of 3 x 4 tiles, tile 17 has n = 1, ty = 1
    // and tx = 1.
    const int64_t n = t / per_image, ty = t % per_image / g.tiles_w, tx = t % g.tiles_w;
    // Tiles advance by M pixels but read M + 2, so neighbours share two rows or columns. For M = 4
    // and a padding of 1, tile 0 reads rows -1 to 4 and tile 1 rows 3 to 8.
    const int64_t y0 = ty * M - g.pad_t, x0 = tx * M - g.pad_l;
    const bool inside = y0 >= 0 && x0 >= 0 && y0 + N <= g.h && x0 + N <= g.w;
    for (int64_t cb = 0; cb < g.in_blocks; ++cb) {
      for (int half = 0; half < g.block / 8; ++half) {
        const float* base = src + (n * g.in_blocks + cb) * plane + half * 8;
        const int64_t c0 = cb * g.block + half * 8;
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        // beta is loaded whenever alpha is given, so the two must come as a pair.
        if (alpha != nullptr) {
          a = _mm256_loadu_ps(alpha + c0);
          b = _mm256_loadu_ps(beta + c0);
        }
        for (int i = 0; i < N; ++i) {
          const int64_t y = y0 + i;
          for (int j = 0; j < N; ++j) {
            const int64_t x = x0 + j;
            if (inside || (y >= 0 && y < g.h && x >= 0 && x < g.w)) {
              __m256 value = _mm256_loadu_ps(base + (y * g.w + x) * g.block);
              if (alpha != nullptr) value = _mm256_fmadd_ps(value, a, b);
              d[i * N + j] = value;
            } else {
              d[i * N + j] = _mm256_setzero_ps();
            }
          }
        }
        Sandwich<InputMatrix<M>>(d, out);
        // The tile is scattered: each of its N * N elements goes to a matrix of its own, at the
        // same row and the same eight channels.
        float* dst = v.data + (t - v.first_tile) * g.k + c0;
#pragma GCC unroll 8
        for (int e = 0; e < N * N; ++e) _mm256_storeu_ps(dst + e * element_stride, out[e]);
      }
    }
  }
}

// Tiles [t0, t0 + rows) times panels [p0, p0 + panels), one panel at a
// time: the products for every element into mloc ([element][row][16]),
// then the output transform, bias and epilogue into dst.
template <int M>
KESTROM_AVX2 void MultiplyAndOutput(const Geometry& g, const ConvProblem& p, const TransformedTiles& v, const float* u,
                                    int64_t panels_total, const float* bias, int64_t t0, int64_t rows, int64_t p0,
                                    int64_t panels, float* mloc, float* dst, const Epilogue& e) {
  constexpr int N = M + 2;
  const int64_t per_image = g.tiles_h * g.tiles_w;
  const int64_t out_blocks = (p.m + g.block - 1) / g.block;
  const int64_t out_plane = g.oh * g.ow * g.block;
  const __m256 zero = _mm256_setzero_ps();
  __m256 mvec[N * N], y[M * M];
  for (int64_t q = p0; q < p0 + panels; ++q) {
    for (int el = 0; el < N * N; ++el) {
      // For each element, a is rows tiles by k input channels and b is k input channels by 16
      // output channels. Elements do not mix, so each one is a separate matrix product.
      const float* a = v.data + el * v.element_stride + (t0 - v.first_tile) * g.k;
      const float* b = u + ((el * panels_total) + q) * g.k * 16;
      // mloc is packed by the actual rows, not by the planned tile block, and the loads below must
      // use the same stride. The next panel overwrites it.
      Gemm16Rows(rows, g.k, a, g.k, b, mloc + el * rows * 16, 16);
    }
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t t = t0 + r;
      const int64_t n = t / per_image, ty = t % per_image / g.tiles_w, tx = t % g.tiles_w;
      const int64_t oy = ty * M, ox = tx * M;
      // The last tiles can reach past the output, and only the part inside is written. With oh = 7
      // and M = 4, the second tile starts at row 4 and keeps 3 rows.
      const int64_t valid_y = std::min<int64_t>(M, g.oh - oy), valid_x = std::min<int64_t>(M, g.ow - ox);
      for (int half = 0; half < 2; ++half) {
        const int64_t c0 = q * 16 + half * 8;  // first output channel of these 8
        // With blocks of 8, the last panel may be half used: 24 channels make 3 blocks but 2
        // panels. Its second half has c0 = 24 and stops here, as it would otherwise land in the
        // next image or past the end of dst.
        if (c0 >= out_blocks * g.block) break;
#pragma GCC unroll 8
        for (int el = 0; el < N * N; ++el) mvec[el] = _mm256_load_ps(mloc + (el * rows + r) * 16 + half * 8);
        Sandwich<OutputMatrix<M>>(mvec, y);
        const __m256 bv = _mm256_loadu_ps(bias + c0);
        // c0 % g.block is 8 for the upper half of a block of 16 and 0 in the other cases.
        const int64_t base = (n * out_blocks + c0 / g.block) * out_plane + c0 % g.block;
        for (int64_t i = 0; i < valid_y; ++i) {
          for (int64_t j = 0; j < valid_x; ++j) {
            __m256 value = _mm256_add_ps(y[i * M + j], bv);
            const int64_t offset = base + ((oy + i) * g.ow + ox + j) * g.block;
            // The steps apply in the order of e.ops, before the store, so the residual at an
            // offset is read before dst is written there.
            for (int k = 0; k < e.count; ++k) {
              switch (e.ops[k]) {
                case Epilogue::Op::kAddResidual:
                  value = _mm256_add_ps(value, _mm256_loadu_ps(e.residual + offset));
                  break;
                case Epilogue::Op::kRelu:
                  value = _mm256_max_ps(value, zero);
                  break;
                case Epilogue::Op::kPRelu: {
                  // Slopes are per output channel and read in eights, so the array must reach the
                  // end of the last block. Zero and NaN compare false and take the product.
                  const __m256 s = _mm256_loadu_ps(e.slope + c0);
                  const __m256 positive = _mm256_cmp_ps(value, zero, _CMP_GT_OQ);
                  value = _mm256_blendv_ps(_mm256_mul_ps(value, s), value, positive);
                  break;
                }
              }
            }
            _mm256_storeu_ps(dst + offset, value);
          }
        }
      }
    }
  }
}

#endif

}  // namespace

// Positive n, oh and ow guarantee a planned problem at least one tile. Plan enforces this check,
// so a CPU without AVX2 and FMA is turned away there.
bool WinogradConv::Supports(const ConvProblem& p) {
  const ConvWindow& w = p.window;
  return HasAvx2Fma() && !p.plain_src && (p.block == 8 || p.block == 16) && w.kernel[0] == 3 && w.kernel[1] == 3 &&
         w.stride[0] == 1 && w.stride[1] == 1 && w.dilation[0] == 1 && w.dilation[1] == 1 && p.n > 0 && p.oh > 0 &&
         p.ow > 0;
}

WinogradTiling WinogradConv::ChooseTiling(const ConvProblem& p, int m, int threads) {
  const int64_t tiles = p.n * ((p.oh + m - 1) / m) * ((p.ow + m - 1) / m);
  const int64_t panels = (p.m + 15) / 16;
  threads = std::max(1, threads);
  WinogradTiling t;
  // With tiles enough for every thread, one pass; else the input first and
  // tasks of (tile block, up to 4 panels), some four a thread where the
  // problem allows.
  const int64_t per_thread = tiles / threads;
  if (per_thread >= 12) {
    t.one_pass = true;
    // Half a thread's share, rounded down to a multiple of 6 so that Gemm16Rows has no rest,
    // within 6 and 18. A share of 30 tiles gives 30 / 2 = 15 and so blocks of 12.
    t.tile_block = std::min<int64_t>(18, std::max<int64_t>(6, per_thread / 2 / 6 * 6));
    t.panel_chunk = panels;
    return t;
  }
  t.tile_block = std::min<int64_t>(tiles, 18);
  t.panel_chunk = std::min<int64_t>(panels, 4);
  // With 16 tiles, 16 panels and 4 threads, want is 16. One tile block times 4 chunks is only 4
  // tasks, so the chunk goes from 4 panels to 2 to 1, which gives 16. Tile blocks shrink only if
  // single panels are still too few.
  const int64_t want = 4 * threads;
  auto tasks = [&] { return ((tiles + t.tile_block - 1) / t.tile_block) * ((panels + t.panel_chunk - 1) / t.panel_chunk); };
  while (t.panel_chunk > 1 && tasks() < want) t.panel_chunk /= 2;
  while (t.tile_block > 6 && tasks() < want) t.tile_block -= 6;
  return t;
}

void WinogradConv::Plan(const ConvProblem& p, int m, int threads) { Plan(p, m, ChooseTiling(p, m, threads)); }

// Replaces the sizes of any earlier plan, resizes u_ and zeroes the bias, so SetWeights has to
// follow before the next Run.
void WinogradConv::Plan(const ConvProblem& p, int m, const WinogradTiling& tiling) {
  CAFFE_ENFORCE(Supports(p) && (m == 2 || m == 4), "Winograd convolution: unsupported problem");
  problem_ = p;
  m_ = m;
  n_ = m + 2;
  tiles_h_ = (p.oh + m - 1) / m;
  tiles_w_ = (p.ow + m - 1) / m;
  tiles_ = p.n * tiles_h_ * tiles_w_;
  k_ = (p.c + p.block - 1) / p.block * p.block;
  panels_ = (p.m + 15) / 16;
  fused_ = tiling.one_pass;
  // A tiling from the caller is clamped to the problem, so a block has at least one tile and at
  // most all of them.
  tile_block_ = std::max<int64_t>(1, std::min(tiling.tile_block, tiles_));
  panel_chunk_ = fused_ ? panels_ : std::max<int64_t>(1, std::min(tiling.panel_chunk, panels_));
  u_.Resize(static_cast<size_t>(n_ * n_ * panels_ * k_ * 16) * sizeof(float));
  bias_.assign(static_cast<size_t>(panels_ * 16), 0.f);
  v_ = dnnl_utils::Buffer();
}

// Zero in one pass, where Run uses thread scratch and ignores its scratch argument. Otherwise m =
// 4 with 16 tiles and 256 channels takes 36 * 16 * 256 floats, 589824 bytes.
size_t WinogradConv::scratch_bytes() const {
  return fused_ ? 0 : static_cast<size_t>(n_ * n_ * tiles_ * k_) * sizeof(float);
}

void WinogradConv::SetWeights(ThreadPool* pool, const float* weights, const float* bias, const float* scale) {
  const ConvProblem& p = problem_;
  const int n = n_;
  const int64_t k = k_;
  float* u = u_.data();
  // The tasks write only real channels, but Gemm16 also multiplies by the padded input channels
  // and output lanes, which must therefore be zero.
  std::memset(u, 0, static_cast<size_t>(n * n * panels_ * k * 16) * sizeof(float));
  // U = G g G^T in double, per output channel; padded channels stay zero.
  const double(*const gm)[3] = m_ == 2 ? Transforms<2>::mat.g : Transforms<4>::mat.g;
  auto transform = [&](size_t o_index) {
    const int64_t o = static_cast<int64_t>(o_index);
    // The scale goes into the weights alone; the bias is copied below as given.
    const double a = scale != nullptr ? scale[o] : 1.0;
    const int64_t panel = o / 16, lane = o % 16;
    double gg[8][3];
    double result[8][8];
    for (int64_t c = 0; c < p.c; ++c) {
      const float* g = weights + (o * p.c + c) * 9;
      for (int i = 0; i < n; ++i) {
        for (int x = 0; x < 3; ++x) {
          double acc = 0;
          for (int j = 0; j < 3; ++j) {
            acc += gm[i][j] * g[j * 3 + x];
          }
          gg[i][x] = acc;
        }
      }
      for (int i = 0; i < n; ++i) {
        for (int l = 0; l < n; ++l) {
          double acc = 0;
          for (int x = 0; x < 3; ++x) acc += gg[i][x] * gm[l][x];
          result[i][l] = acc * a;
        }
      }
      for (int el = 0; el < n * n; ++el) {
        // The index order matches the b that MultiplyAndOutput reads, with elements row by row as
        // Sandwich writes them. Output channel 37 fills lane 5 of panel 2. Tasks of one panel
        // interleave but never write the same float.
        u[((el * panels_ + panel) * k + c) * 16 + lane] = static_cast<float>(result[el / n][el % n]);
      }
    }
  };
  pool->run(transform, static_cast<size_t>(p.m));
  std::fill(bias_.begin(), bias_.end(), 0.f);
  if (bias != nullptr) std::copy(bias, bias + p.m, bias_.begin());
}

void WinogradConv::Run(ThreadPool* pool, const float* src, float* dst, const Epilogue& epilogue, const float* in_alpha,
                       const float* in_beta, float* scratch) {
#if defined(__x86_64__)
  const ConvProblem& p = problem_;
  Geometry g;
  g.h = p.h;
  g.w = p.w;
  g.oh = p.oh;
  g.ow = p.ow;
  g.pad_t = p.window.pads[0];
  g.pad_l = p.window.pads[1];
  g.tiles_h = tiles_h_;
  g.tiles_w = tiles_w_;
  g.tiles = tiles_;
  g.k = k_;
  g.block = p.block;
  g.in_blocks = (p.c + p.block - 1) / p.block;
  const int64_t tile_blocks = (tiles_ + tile_block_ - 1) / tile_block_;
  const float* u = u_.data();
  // Sized for a full tile block; a shorter last block uses only the front.
  const size_t mloc_bytes = static_cast<size_t>(n_ * n_ * tile_block_ * 16) * sizeof(float);
  if (fused_) {
    // One task a block of tiles: its input transform stays in the thread's
    // cache for the products of every output channel.
    const size_t v_bytes = static_cast<size_t>(n_ * n_ * tile_block_ * k_) * sizeof(float);
    pool->run(
        [&](size_t i) {
          const int64_t t0 = static_cast<int64_t>(i) * tile_block_, rows = std::min(tile_block_, tiles_ - t0);
          // v and mloc are in use at the same time, so they need different scratch slots.
          const TransformedTiles v{ThreadScratch(1, v_bytes), tile_block_ * k_, t0};
          float* mloc = ThreadScratch(0, mloc_bytes);
          if (m_ == 2) {
            TransformInput<2>(g, src, v, t0, t0 + rows, in_alpha, in_beta);
            MultiplyAndOutput<2>(g, p, v, u, panels_, bias_.data(), t0, rows, 0, panels_, mloc, dst, epilogue);
          } else {
            TransformInput<4>(g, src, v, t0, t0 + rows, in_alpha, in_beta);
            MultiplyAndOutput<4>(g, p, v, u, panels_, bias_.data(), t0, rows, 0, panels_, mloc, dst, epilogue);
          }
        },
        static_cast<size_t>(tile_blocks));
    return;
  }
  // All tasks of this run share the one v. The first pool->run writes it and the second reads it,
  // which relies on the first returning only when its tasks are done.
  if (scratch == nullptr) {
    v_.Resize(scratch_bytes());
    scratch = v_.data();
  }
  const TransformedTiles v{scratch, tiles_ * k_, 0};
  // Input: pieces of whole tiles.
  const int64_t piece = std::max<int64_t>(1, (tiles_ + 4 * pool->getNumThreads() - 1) / (4 * pool->getNumThreads()));
  const int64_t pieces = (tiles_ + piece - 1) / piece;
  pool->run(
      [&](size_t i) {
        const int64_t t0 = static_cast<int64_t>(i) * piece, t1 = std::min(tiles_, t0 + piece);
        if (m_ == 2) {
          TransformInput<2>(g, src, v, t0, t1, in_alpha, in_beta);
        } else {
          TransformInput<4>(g, src, v, t0, t1, in_alpha, in_beta);
        }
      },
      static_cast<size_t>(pieces));
  const int64_t panel_blocks = (panels_ + panel_chunk_ - 1) / panel_chunk_;
  pool->run(
      [&](size_t i) {
        // Neighbouring tasks share their tiles and differ in output channels.
        const int64_t tb = static_cast<int64_t>(i) / panel_blocks, pb = static_cast<int64_t>(i) % panel_blocks;
        const int64_t t0 = tb * tile_block_, rows = std::min(tile_block_, tiles_ - t0);
        const int64_t p0 = pb * panel_chunk_, panels = std::min(panel_chunk_, panels_ - p0);
        float* mloc = ThreadScratch(0, mloc_bytes);
        if (m_ == 2) {
          MultiplyAndOutput<2>(g, p, v, u, panels_, bias_.data(), t0, rows, p0, panels, mloc, dst, epilogue);
        } else {
          MultiplyAndOutput<4>(g, p, v, u, panels_, bias_.data(), t0, rows, p0, panels, mloc, dst, epilogue);
        }
      },
      static_cast<size_t>(tile_blocks * panel_blocks));
#else
  (void)pool, (void)src, (void)dst, (void)epilogue, (void)in_alpha, (void)in_beta, (void)scratch;
  // Supports is false on such a build and Plan throws, so a planned convolution does not get here.
  CAFFE_THROW("Winograd convolution needs AVX2");
#endif
}

std::string WinogradConv::Describe() const {
  std::ostringstream s;
  s << "winograd F(" << m_ << "x" << m_ << ",3x3): " << tiles_ << " tiles in blocks of " << tile_block_ << " x "
    << panel_chunk_ << " panels of 16 channels" << (fused_ ? ", one pass" : ", input first");
  return s.str();
}

}  // namespace kernels
}  // namespace caffe2
