#pragma once
// Runs at the start of every page load: the web view never shows its context menu. A document in
// which it runs twice still has one listener.

#include <string_view>

namespace vek {

inline constexpr std::string_view kPageInitScript =
    "(function(){if(Object.prototype.hasOwnProperty.call(window,'__VEK_CONTEXT_MENU_DISABLED__'))"
    "return;Object.defineProperty(window,'__VEK_CONTEXT_MENU_DISABLED__',{value:true,"
    "configurable:false,enumerable:false,writable:false});window.addEventListener('contextmenu',"
    "function(event){event.preventDefault();},true);})();";

}  // namespace vek
