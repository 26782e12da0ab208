#pragma once

#include <cstdint>

// BGRA to NV12 in studio range, the work of the GPU's video processor for frames that keep their
// size.
namespace vexa_os::emulated {

enum class YuvMatrix { Bt601, Bt709 };

// Best: the vector path where the CPU has one; Plain: the portable path, whatever the CPU.
enum class Nv12Path { Best, Plain };

// Whether Best takes the vector path on this CPU.
bool nv12_vector_path_available();

// `bgra` rows of width × 4 bytes at `bgra_pitch`; `luma` rows of width bytes and `chroma` rows of
// interleaved Cb Cr pairs, both at `nv12_pitch`. Chroma is the mean of each 2 × 2 block; an odd
// last column or row repeats its neighbour.
void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t bgra_pitch, std::uint32_t width,
                  std::uint32_t height, YuvMatrix matrix, std::uint8_t* luma,
                  std::uint8_t* chroma, std::uint32_t nv12_pitch, Nv12Path path = Nv12Path::Best);

}  // namespace vexa_os::emulated
