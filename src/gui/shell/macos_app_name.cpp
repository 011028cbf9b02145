/*
 * Renames the running process on macOS through the C library, the main bundle's in-memory info
 * dictionary and argv[0], and compiles to an empty function elsewhere.
 */
#include "gui/shell/macos_app_name.h"

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#include <objc/message.h>
#include <objc/runtime.h>
#include <stdlib.h>

#include <string>
#endif

namespace orvenmark::gui {

#ifdef __APPLE__
namespace {

// Talks to the Objective-C runtime through its C functions, so the file stays plain C++. A class,
// bundle or dictionary that is not there ends the attempt quietly.
void set_bundle_names(const char* name) {
    using Send0 = id (*)(id, SEL);
    using SendBool1 = BOOL (*)(id, SEL, SEL);
    using SendSet = void (*)(id, SEL, id, id);
    // objc_msgSend has to be called through a pointer with the method's real signature, hence one
    // cast per message shape.
    auto send0 = reinterpret_cast<Send0>(objc_msgSend);
    id bundle_class = reinterpret_cast<id>(objc_getClass("NSBundle"));
    if (!bundle_class) return;
    id bundle = send0(bundle_class, sel_registerName("mainBundle"));
    if (!bundle) return;
    id info = send0(bundle, sel_registerName("infoDictionary"));
    if (!info) return;
    SEL set_object = sel_registerName("setObject:forKey:");
    // The dictionary is mutable in practice, but only ask it to change when it says it can.
    if (!reinterpret_cast<SendBool1>(objc_msgSend)(info, sel_registerName("respondsToSelector:"), set_object))
        return;
    CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8);
    if (!value) return;
    for (const char* key_text : {"CFBundleName", "CFBundleDisplayName"}) {
        CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, key_text, kCFStringEncodingUTF8);
        if (!key) continue;
        reinterpret_cast<SendSet>(objc_msgSend)(
            info, set_object, reinterpret_cast<id>(const_cast<void*>(static_cast<const void*>(value))),
            reinterpret_cast<id>(const_cast<void*>(static_cast<const void*>(key))));
        // The dictionary holds its own references to key and value, so the ones created here are
        // released.
        CFRelease(key);
    }
    CFRelease(value);
}

}  // namespace

void set_macos_app_name(const char* name, int argc, char** argv) {
    setprogname(name);
    set_bundle_names(name);
    if (argc > 0 && argv) {
        // Static, because argv[0] keeps pointing into this string after the function returns.
        static std::string first_argument;
        first_argument = name;
        argv[0] = first_argument.data();
    }
}
#else
void set_macos_app_name(const char*, int, char**) {}
#endif

}  // namespace orvenmark::gui
