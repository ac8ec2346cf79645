#pragma once

// The two embedded network texts: NUL-terminated base64 of the scrambled,
// serialized nets, in read-only data for the life of the program. Defined by
// the library that kestrom_embed_networks() generates.

namespace internal {

const char* init_net_base64();
const char* predict_net_base64();

}  // namespace internal
