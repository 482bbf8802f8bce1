// The storage contract floor: the lowest contract level a process must speak to use a storage,
// kept as the setting "contract:min_sdk". A newer process that raises the floor keeps older ones
// out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"
#include "core/storage/handle.h"

namespace korvel::contract {

inline constexpr std::string_view kFloorKey = "contract:min_sdk";
// The contract level this build speaks.
inline constexpr uint32_t kSpeaks = 2;

// The floor a stored setting records: kSpeaks when there is none, else the stored text trimmed of
// Unicode white space and read as an unsigned 32-bit decimal (digits, one optional leading '+').
// Any other text fails with CoreError::Config "contract:min_sdk holds \"<text>\", which is not a
// contract level; ..." quoting the text as stored.
Result<uint32_t> stored_floor(const std::optional<std::string>& stored);

// Success when the stored floor is at most kSpeaks; CoreError::ContractFloor (required level,
// kSpeaks) when it is above; the reading errors of stored_floor.
Status check_floor(const std::optional<std::string>& stored);

}  // namespace korvel::contract

namespace korvel::storage {

// Reads the floor setting through the open backend and checks it (contract::check_floor). A
// failed read is returned unchanged. Changes nothing.
Status check_contract_floor(const Storage& storage);

// Writes the floor `level`. Only contract::kSpeaks is written: a lower floor admits nothing extra
// and a higher one would lock this process out of its own storage; both are refused with
// CoreError::Config before storage is touched.
Status set_contract_floor(const Storage& storage, uint32_t level);

}  // namespace korvel::storage
