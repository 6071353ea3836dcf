// The web page's files, with their validators (ETag, Last-Modified).
#include <ctime>

#include <sys/stat.h>

#include "gateway/api/ApiInternal.h"
#include "gateway/web/Assets.h"

namespace virede::gateway::api {

namespace {

// The time of the page's files: the program's own, which they are built
// into (never later than now).
const std::string &AssetsModified() {
    static const std::string Text = [] {
        std::time_t When = std::time(nullptr);
        struct stat St {};
        if (::stat("/proc/self/exe", &St) == 0 && St.st_mtime < When) When = St.st_mtime;
        std::tm Tm{};
        gmtime_r(&When, &Tm);
        char Buffer[64];
        std::strftime(Buffer, sizeof Buffer, "%a, %d %b %Y %H:%M:%S GMT", &Tm);
        return std::string(Buffer);
    }();
    return Text;
}

// If-None-Match holds the ETag (or *); weak tags compare by their value.
bool MatchesETag(const std::string &Header, const std::string &ETag) {
    size_t At = 0;
    while (At < Header.size()) {
        size_t Comma = Header.find(',', At);
        if (Comma == std::string::npos) Comma = Header.size();
        std::string Tag = Header.substr(At, Comma - At);
        const size_t B = Tag.find_first_not_of(" \t"), E = Tag.find_last_not_of(" \t");
        Tag = B == std::string::npos ? "" : Tag.substr(B, E - B + 1);
        if (Tag.rfind("W/", 0) == 0) Tag = Tag.substr(2);
        if (Tag == "*" || Tag == ETag) return true;
        At = Comma + 1;
    }
    return false;
}

// If-Modified-Since at or after the files' time (an HTTP date).
bool NotModifiedSince(const std::string &Header) {
    std::tm Since{}, Modified{};
    const char *End = strptime(Header.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &Since);
    if (!End || *End) return false;
    strptime(AssetsModified().c_str(), "%a, %d %b %Y %H:%M:%S GMT", &Modified);
    return timegm(&Since) >= timegm(&Modified);
}

}  // namespace

// One of the page's files, with its validators: a revalidation that
// matches is 304 without the body.
void ServeAsset(const THttpRequest &Req, THttpResponse &Res, const TAsset &A) {
    std::string ETag(1, '"');
    ETag.append(A.ETag).append(1, '"');
    Res.set_header("ETag", ETag);
    Res.set_header("Last-Modified", AssetsModified());
    const bool NotModified = Req.has_header("If-None-Match")
                                 ? MatchesETag(Req.get_header_value("If-None-Match"), ETag)
                                 : Req.has_header("If-Modified-Since") &&
                                       NotModifiedSince(Req.get_header_value("If-Modified-Since"));
    if (NotModified) {
        Res.status = 304;
        Res.set_header("Vary", "Accept-Encoding");
        return;
    }
    Res.status = 200;
    Res.set_content(std::string(A.Body), std::string(A.ContentType));
}

}  // namespace virede::gateway::api
