#pragma once
// One instance per machine: a named mutex in the machine-wide namespace.
namespace nuo::shell {

inline constexpr wchar_t kSingleInstanceMutex[] = L"Global\\NUO_VPN_SingleInstance_v3";
inline constexpr wchar_t kWindowTitle[] = L"NUO VPN";

// Returns when this is the only instance (or the mutex cannot be made: the start goes on without
// the guarantee); otherwise brings the first instance's window forward and ends the process with
// exit code 0. The mutex handle stays open until the process ends.
void ensureSingleInstance();

// Shows the first instance's window, also when it is hidden to the tray, and activates it; does
// nothing when there is no such window.
void bringExistingWindowToFront();

}  // namespace nuo::shell
