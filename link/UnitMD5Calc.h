#pragma once

// The MD5 block transform (RFC 1321) on one 64-byte block, from a given chaining value: no padding,
// no length. The four state words are added to the result as in MD5 itself.

#include <array>
#include <cstdint>

using TMD5State = std::array<std::uint32_t, 4>;

// Returns the new state after processing `block` (64 bytes, read as sixteen little-endian words).
TMD5State MD5Transform(const TMD5State& state, const std::uint8_t* block);

// State words <-> 16 bytes, little-endian.
TMD5State MD5StateFromBytes(const std::uint8_t* bytes);
std::array<std::uint8_t, 16> MD5StateToBytes(const TMD5State& state);
