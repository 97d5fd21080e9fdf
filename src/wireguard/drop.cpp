/*
 * Turns a drop reason into its fixed text and sums the per-reason counters.
 */
#include "wireguard/drop.h"

#include <numeric>

namespace lumaq::wg {

// The views point at string literals, so they stay valid for the whole run. Without a default
// case, compilers that check enum switches can warn about a reason left unnamed.
std::string_view dropName(Drop reason) {
  switch (reason) {
    case Drop::Malformed:
      return "Malformed";
    case Drop::NoIdentity:
      return "NoIdentity";
    case Drop::QueueFull:
      return "QueueFull";
    case Drop::BadMac:
      return "BadMac";
    case Drop::CookieRequired:
      return "CookieRequired";
    case Drop::RateLimited:
      return "RateLimited";
    case Drop::WeakKey:
      return "WeakKey";
    case Drop::BadTag:
      return "BadTag";
    case Drop::UnknownPeer:
      return "UnknownPeer";
    case Drop::Replayed:
      return "Replayed";
    case Drop::Flood:
      return "Flood";
    case Drop::UnknownIndex:
      return "UnknownIndex";
    case Drop::Unexpected:
      return "Unexpected";
    case Drop::Expired:
      return "Expired";
    case Drop::MalformedInner:
      return "MalformedInner";
    case Drop::ForbiddenSource:
      return "ForbiddenSource";
    case Drop::TooLarge:
      return "TooLarge";
    case Drop::NoRoute:
      return "NoRoute";
  }
  // Reached only by a value outside the enumerators, such as 18 cast to Drop.
  return "?";
}

// The uint64_t start value sets the sum's type; a plain 0 would add up in int.
uint64_t DropCounts::total() const { return std::accumulate(counts_.begin(), counts_.end(), uint64_t{0}); }

}  // namespace lumaq::wg
