/*
 * Fills a dispatcher's table so that requests arriving as text can reach the application object.
 * Each entry pairs a wire name with a member pointer, from whose signature the dispatcher derives
 * the argument checks and the conversion of the result. Binding has to be finished before the
 * first request is handled, because the table is read without a lock.
 */
#include "app/bindings.h"

#include "vpn/status.h"

namespace nuo::app {

// The table keeps the bare address of `a`, so the application object must outlive each call the
// dispatcher still runs.
void bindApp(Dispatcher& d, App& a) {
    // A request must carry this text exactly, case included. It is independent of the C++ name:
    // renaming the method leaves callers working, while changing the text breaks them. Binding one
    // name twice would keep the later entry.
    d.bind("Login", &a, &App::Login);
    d.bind("SendEmailCode", &a, &App::SendEmailCode);
    d.bind("Verify2FA", &a, &App::Verify2FA);
    d.bind("VerifyEmailCode", &a, &App::VerifyEmailCode);
    d.bind("VerifyAppCode", &a, &App::VerifyAppCode);
    d.bind("Logout", &a, &App::Logout);
    d.bind("IsLoggedIn", &a, &App::IsLoggedIn);
    d.bind("GetUser", &a, &App::GetUser);
    d.bind("GetLocations", &a, &App::GetLocations);
    d.bind("GetPinnedRegions", &a, &App::GetPinnedRegions);
    d.bind("SetPinnedRegions", &a, &App::SetPinnedRegions);
    d.bind("GetSelectedLocationID", &a, &App::GetSelectedLocationID);
    d.bind("SetSelectedLocationID", &a, &App::SetSelectedLocationID);
    d.bind("GetSelectedLocationName", &a, &App::GetSelectedLocationName);
    d.bind("SetSelectedLocationName", &a, &App::SetSelectedLocationName);
    d.bind("GetCustomServerID", &a, &App::GetCustomServerID);
    d.bind("SelectCustomServer", &a, &App::SelectCustomServer);
    d.bind("GetCustomServers", &a, &App::GetCustomServers);
    d.bind("AddCustomServer", &a, &App::AddCustomServer);
    d.bind("RemoveCustomServer", &a, &App::RemoveCustomServer);
    d.bind("ParseServerName", &a, &App::ParseServerName);
    // With the default runner each call has its own thread, so a Disconnect can start while a
    // Connect is still running.
    d.bind("Connect", &a, &App::Connect);
    d.bind("ConnectCustomServer", &a, &App::ConnectCustomServer);
    d.bind("Disconnect", &a, &App::Disconnect);
    d.bind("GetVPNStatus", &a, &App::GetVPNStatus);
    d.bind("GetKillSwitch", &a, &App::GetKillSwitch);
    d.bind("SetKillSwitch", &a, &App::SetKillSwitch);
    // Automatic reconnect.
    d.bind("GetAutoReconnect", &a, &App::GetAutoReconnect);
    d.bind("SetAutoReconnect", &a, &App::SetAutoReconnect);
    d.bind("GetTheme", &a, &App::GetTheme);
    d.bind("SetTheme", &a, &App::SetTheme);
    d.bind("CheckIP", &a, &App::CheckIP);
    d.bind("CheckDNSLeak", &a, &App::CheckDNSLeak);
    d.bind("CheckForUpdate", &a, &App::CheckForUpdate);
    d.bind("DismissUpdate", &a, &App::DismissUpdate);
    d.bind("InstallUpdate", &a, &App::InstallUpdate);
    d.bind("GetAppVersion", &a, &App::GetAppVersion);
    d.bind("OpenHelp", &a, &App::OpenHelp);
    d.bind("OpenBuySubscription", &a, &App::OpenBuySubscription);
    // Diagnostics.
    d.bind("SaveDiagnostics", &a, &App::SaveDiagnostics);
    // Leak test.
    d.bind("RunLeakTest", &a, &App::RunLeakTest);
}

}  // namespace nuo::app
