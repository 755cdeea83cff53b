// Imports bcrypt.dll the ordinary way (through its import library) and calls
// it once: the control of the planted-DLL story, which shows that the rig
// would see a program take a DLL from its own folder.
#include <windows.h>
#include <bcrypt.h>

int wmain() {
  unsigned char bytes[8];
  return BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0 ? 0 : 1;
}
