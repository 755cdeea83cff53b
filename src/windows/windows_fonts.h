// The session font table of Windows, as the catalog's driver.
#pragma once

#include "core/catalog/catalog.h"

namespace velunara::app {

// Registers fonts for the whole logon session (neither private nor hidden
// from enumeration), so every application of the user can use them.
class windowsFonts final : public driver {
 public:
  error add(const std::string& path) override;
  void notify() override;
  error remove(const std::string& path) override;
};

}  // namespace velunara::app
