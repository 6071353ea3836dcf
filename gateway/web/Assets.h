// The web page's files, built into the program (no network at run time).
#pragma once

#include <string_view>
#include <vector>

namespace virede::gateway {

struct TAsset {
    std::string_view Path;         // "/", "/app.js", ...
    std::string_view ContentType;  // "text/html; charset=utf-8", ...
    std::string_view Body;
    std::string_view ETag;  // of the content, without quotes
};

const std::vector<TAsset> &WebAssets();

}  // namespace virede::gateway
