/*
 * Declares the messages sent about cards: payload structs, a fields_of overload that ties a
 * struct's members to their payload keys, and typed constants that bind an event name to one
 * payload type. Generic code holding just a payload type can call fields_of with
 * std::type_identity of it, because argument-dependent lookup searches the payload's own
 * namespace; the overload must therefore stay beside its struct. The ejected event carries a plain
 * string and needs no overload. A new event takes a constant and a place in kAll.
 */
#pragma once
// The events of cards: ejects, write protection, clip loading, a card another station holds.
// Payload keys are in byte order, as their readers have always seen them.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/event.hpp"

namespace holvex::card::events {

// Shared by the eject and write-protect failures, so the payload alone does not tell them apart;
// the event name does.
struct CardError {
  std::string card_id;
  std::string error;
};
inline constexpr auto fields_of(std::type_identity<CardError>) {
  return base::fields<CardError>("CardError", base::field("card_id", &CardError::card_id),
                                 base::field("error", &CardError::error));
}

// Why an eject waits for confirmation; the counts are null when they could not be read.
struct EjectBlocked {
  std::string card_id;
  // Optional so that a real count of 0 stays distinct from no count.
  std::optional<std::uint64_t> mismatched;
  std::string reason;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> unverified;
  std::optional<std::uint64_t> verified;
};
inline constexpr auto fields_of(std::type_identity<EjectBlocked>) {
  using R = EjectBlocked;
  // A new key goes in at its sorted place, not at the end: "status" would sit between "reason" and
  // "total".
  return base::fields<R>("EjectBlocked", base::field("card_id", &R::card_id),
                         base::field("mismatched", &R::mismatched), base::field("reason", &R::reason),
                         base::field("total", &R::total), base::field("unverified", &R::unverified),
                         base::field("verified", &R::verified));
}

struct IngestDuplicate {
  std::string card_id;
  std::string locked_by;
};
inline constexpr auto fields_of(std::type_identity<IngestDuplicate>) {
  return base::fields<IngestDuplicate>("IngestDuplicate", base::field("card_id", &IngestDuplicate::card_id),
                                       base::field("locked_by", &IngestDuplicate::locked_by));
}

struct ParseWarnings {
  std::string card_id;
  std::vector<std::string> warnings;
};
inline constexpr auto fields_of(std::type_identity<ParseWarnings>) {
  return base::fields<ParseWarnings>("ParseWarnings", base::field("card_id", &ParseWarnings::card_id),
                                     base::field("warnings", &ParseWarnings::warnings));
}

struct WriteProtected {
  std::string card_id;
  bool write_protected = false;
};
inline constexpr auto fields_of(std::type_identity<WriteProtected>) {
  return base::fields<WriteProtected>("WriteProtected", base::field("card_id", &WriteProtected::card_id),
                                      base::field("write_protected", &WriteProtected::write_protected));
}

inline constexpr base::Event<EjectBlocked> kCardEjectBlocked{"card-eject-blocked"};
// The id of the card ejected.
inline constexpr base::Event<std::string> kCardEjected{"card-ejected"};
inline constexpr base::Event<CardError> kCardEjectFailed{"card-eject-failed"};
inline constexpr base::Event<CardError> kCardWriteProtectFailed{"card-write-protect-failed"};
inline constexpr base::Event<WriteProtected> kCardWriteProtected{"card-write-protected"};
inline constexpr base::Event<IngestDuplicate> kIngestDuplicateWarning{"ingest-duplicate-warning"};
inline constexpr base::Event<ParseWarnings> kCardParseWarnings{"card-parse-warnings"};

// A tuple, because events with different payload types cannot share an array. An event left out
// here still compiles, so add new ones by hand.
inline constexpr auto kAll = std::tuple{kCardEjectBlocked,       kCardEjected,           kCardEjectFailed,
                                        kCardWriteProtectFailed, kCardWriteProtected,    kIngestDuplicateWarning,
                                        kCardParseWarnings};

}  // namespace holvex::card::events
