// The WebView2 declarations against facts read from the published SDK header: each interface id,
// and the vtable slot of every method the program calls or implements (IUnknown's three count).
// A method in the wrong slot would call something else in the runtime on a user's machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "shell/windows/webview2_api.h"

namespace nuo::shell::wv2 {
namespace {

// GCC's (Itanium) representation of a pointer to a virtual member function holds 1 + the byte
// offset of its slot in the vtable.
template <class M>
int slotOf(M member) {
    // The second word is the adjustment of `this`. A compiler with another layout stops here
    // instead of producing wrong slot numbers.
    static_assert(sizeof(M) == 2 * sizeof(std::uintptr_t));
    std::uintptr_t words[2];
    // memcpy reads the representation without a cast that the language does not allow for member
    // pointers.
    std::memcpy(words, &member, sizeof words);
    // For a non-virtual member the word is the function's address, with the low bit clear. No
    // published slot is -1, so a method that lost its `virtual` shows up as a mismatch.
    if ((words[0] & 1) == 0) return -1;  // not virtual
    // With 8-byte pointers slot 3 is stored as 1 + 3 * 8 = 25, and (25 - 1) / 8 gives 3 again.
    return static_cast<int>((words[0] - 1) / sizeof(void*));
}

// Writes an id in the form of the published strings: lower-case hex, zero-padded, with the first
// two bytes of Data4 as the fourth group. That is 36 characters and a terminator, which fits in
// the 40. Data1 is cast because %lx expects an unsigned long.
std::string text(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

// One interface: its name for the failure message, the id our header declares and the id to
// expect, kept as text so that it can be compared with the SDK by eye.
struct IidFact {
    const char* iface;
    GUID declared;
    const char* published;
};

// QueryInterface finds an interface by its id alone, so one wrong digit would get a refusal at run
// time while everything still compiled.
TEST(WebView2Declarations, InterfaceIdsAreThePublishedOnes) {
    const IidFact facts[] = {
        {"ICoreWebView2", ICoreWebView2::kIID, "76eceacb-0462-4d94-ac83-423a6793775e"},
        {"ICoreWebView2_19", ICoreWebView2_19::kIID, "6921f954-79b0-437f-a997-c85811897c68"},
        {"ICoreWebView2Controller", ICoreWebView2Controller::kIID, "4d00c0d1-9434-4eb6-8078-8697a560334f"},
        {"ICoreWebView2Controller2", ICoreWebView2Controller2::kIID, "c979903e-d4ca-4228-92eb-47ee3fa96eab"},
        {"ICoreWebView2Environment", ICoreWebView2Environment::kIID, "b96d755e-0319-4e92-a296-23436f46a1fc"},
        {"ICoreWebView2EnvironmentOptions", ICoreWebView2EnvironmentOptions::kIID, "2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5"},
        {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::kIID, "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d"},
        {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::kIID, "6c4819f3-c9b7-4260-8127-c9f5bde7f68c"},
        {"ICoreWebView2WebMessageReceivedEventHandler", ICoreWebView2WebMessageReceivedEventHandler::kIID,
         "57213f19-00e6-49fa-8e07-898ea01ecbd2"},
        {"ICoreWebView2WebMessageReceivedEventArgs", ICoreWebView2WebMessageReceivedEventArgs::kIID,
         "0f99a40c-e962-4207-9e92-e3d542eff849"},
        {"ICoreWebView2WebResourceRequestedEventHandler", ICoreWebView2WebResourceRequestedEventHandler::kIID,
         "ab00b74c-15f1-4646-80e8-e76341d25d71"},
        {"ICoreWebView2WebResourceRequestedEventArgs", ICoreWebView2WebResourceRequestedEventArgs::kIID,
         "453e667f-12c7-49d4-be6d-ddbe7956f57a"},
        {"ICoreWebView2WebResourceRequest", ICoreWebView2WebResourceRequest::kIID, "97055cd4-512c-4264-8b5f-e3f446cea6a5"},
        {"ICoreWebView2WebResourceResponse", ICoreWebView2WebResourceResponse::kIID, "aafcc94f-fa27-48fd-97df-830ef75aaec9"},
    };
    // text returns a std::string, so this compares characters and not pointers.
    for (const auto& f : facts) EXPECT_EQ(text(f.declared), f.published) << f.iface;
}

// One method: the slot the compiler gave it and the slot it must have, counted from 0.
struct SlotFact {
    const char* method;
    int declared;
    int published;
};

// Writes the method's name once and uses it both for the failure message and for the member
// pointer. An inherited method can be named through the derived interface, and its slot is then
// the one it has in the base.
#define NUO_SLOT(iface, method, slot) SlotFact{#iface "::" #method, slotOf(&iface::method), slot}

// IUnknown takes slots 0 to 2, so an interface's first own method is at 3, and a derived interface
// continues after its base: put_DefaultBackgroundColor of the second controller version is at 27,
// two after the base's get_CoreWebView2 at 25.
TEST(WebView2Declarations, MethodsSitInThePublishedSlots) {
    // Not every slot is listed, but a method added or left out moves all that follow, so a later
    // entry catches it. Slots 61 and 118 mark the ends of the 58 placeholders; with one too few,
    // the memory target methods would no longer be at 119 and 120.
    const SlotFact facts[] = {
        NUO_SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller, 3),
        NUO_SLOT(ICoreWebView2Environment, CreateWebResourceResponse, 4),
        NUO_SLOT(ICoreWebView2Environment, get_BrowserVersionString, 5),

        NUO_SLOT(ICoreWebView2Controller, put_IsVisible, 4),
        NUO_SLOT(ICoreWebView2Controller, put_Bounds, 6),
        NUO_SLOT(ICoreWebView2Controller, MoveFocus, 12),
        NUO_SLOT(ICoreWebView2Controller, put_ParentWindow, 22),
        NUO_SLOT(ICoreWebView2Controller, Close, 24),
        NUO_SLOT(ICoreWebView2Controller, get_CoreWebView2, 25),
        NUO_SLOT(ICoreWebView2Controller2, put_DefaultBackgroundColor, 27),

        NUO_SLOT(ICoreWebView2, get_Settings, 3),
        NUO_SLOT(ICoreWebView2, get_Source, 4),
        NUO_SLOT(ICoreWebView2, Navigate, 5),
        NUO_SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated, 27),
        NUO_SLOT(ICoreWebView2, ExecuteScript, 29),
        NUO_SLOT(ICoreWebView2, PostWebMessageAsJson, 32),
        NUO_SLOT(ICoreWebView2, PostWebMessageAsString, 33),
        NUO_SLOT(ICoreWebView2, add_WebMessageReceived, 34),
        NUO_SLOT(ICoreWebView2, add_NewWindowRequested, 44),
        NUO_SLOT(ICoreWebView2, add_WebResourceRequested, 55),
        NUO_SLOT(ICoreWebView2, AddWebResourceRequestedFilter, 57),
        NUO_SLOT(ICoreWebView2, remove_WindowCloseRequested, 60),
        NUO_SLOT(ICoreWebView2_19, unusedSlot61, 61),
        NUO_SLOT(ICoreWebView2_19, unusedSlot118, 118),
        NUO_SLOT(ICoreWebView2_19, get_MemoryUsageTargetLevel, 119),
        NUO_SLOT(ICoreWebView2_19, put_MemoryUsageTargetLevel, 120),

        NUO_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source, 3),
        NUO_SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString, 5),
        NUO_SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request, 3),
        NUO_SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response, 5),
        NUO_SLOT(ICoreWebView2WebResourceRequest, get_Uri, 3),
        NUO_SLOT(ICoreWebView2WebResourceRequest, get_Method, 5),

        // The ones the program implements: the runtime calls into these slots.
        NUO_SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke, 3),
        NUO_SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke, 3),
        NUO_SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke, 3),
        NUO_SLOT(ICoreWebView2WebResourceRequestedEventHandler, Invoke, 3),
        NUO_SLOT(ICoreWebView2EnvironmentOptions, get_AdditionalBrowserArguments, 3),
        NUO_SLOT(ICoreWebView2EnvironmentOptions, get_TargetCompatibleBrowserVersion, 7),
        NUO_SLOT(ICoreWebView2EnvironmentOptions, put_AllowSingleSignOnUsingOSPrimaryAccount, 10),
    };
    // EXPECT and not ASSERT, so one run reports every method that has moved, which helps to find
    // where the shift begins.
    for (const auto& f : facts) EXPECT_EQ(f.declared, f.published) << f.method;
}

}  // namespace
}  // namespace nuo::shell::wv2
