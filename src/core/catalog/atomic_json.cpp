/*
 * Hands already encoded JSON text to the platform's file replacement as raw bytes.
 */
#include "core/catalog/atomic_json.h"

#include <cstdint>
#include <span>

#include "core/app_layout.h"

namespace velunara {

error atomicJSON(const std::string& path, std::string_view text,
                 platform::deadline patientUntil) {
  // The prefix lets openCatalog recognise and sweep temporary files left in its directory by
  // interrupted writes.
  return platform::replaceFile(
      path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, writeTempPrefix,
      patientUntil);
}

}  // namespace velunara
