// A CSV download read from the store a page at a time (the events' and the
// audit's): the rows are written as the client takes them, so that a large
// download never stands whole in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "gateway/api/ApiInternal.h"
#include "gateway/common/Log.h"

namespace virede::gateway::api {

// Sends Header, then every row that Read gives for Filter (Read(Filter):
// the store's rows after or before the cursor, each with its Id), each
// written with AppendRow(Out, Row), as the attachment FileName.  The rows
// at most as the query's limit says (MaxCsvRows when it says nothing), 1000
// a page.  The first page is read here, so that a store that fails at once
// is a 503 and not a cut download; a store that fails later, or a gateway
// that is stopping, cuts the download (it ends without its last chunk), so
// that the client does not take a part for the whole.  What names the
// download in the log.
template <class TFilter, class TRead, class TAppendRow>
void SendPagedCsv(TContext &Context, TCall &Call, TFilter Filter, const char *Header,
                  const char *FileName, const char *What, TRead Read, TAppendRow AppendRow) {
    struct TState {
        TFilter Filter;
        int64_t Remaining = 0;
        std::string Pending;
        bool Finished = false;
    };
    auto State = std::make_shared<TState>();
    State->Filter = std::move(Filter);
    State->Remaining = Call.Query.value("limit", MaxCsvRows);
    const auto Page = [Read, AppendRow](TState &S) {
        S.Filter.Limit = static_cast<int>(std::min<int64_t>(1000, S.Remaining));
        const auto Rows = Read(S.Filter);
        for (const auto &Row : Rows) AppendRow(S.Pending, Row);
        S.Remaining -= static_cast<int64_t>(Rows.size());
        if (!Rows.empty())
            (S.Filter.Descending ? S.Filter.Before : S.Filter.After) = Rows.back().Id;
        if (static_cast<int>(Rows.size()) < S.Filter.Limit || S.Remaining <= 0) S.Finished = true;
    };
    State->Pending = Header;
    Page(*State);
    Call.Response.status = 200;
    Call.Response.set_header("Content-Disposition",
                             std::string("attachment; filename=\"") + FileName + "\"");
    Call.Response.set_chunked_content_provider(
        "text/csv; charset=utf-8", [&Context, State, Page, What](TChunkSink &Sink) {
            if (!State->Pending.empty()) {
                Sink.write(State->Pending);
                State->Pending.clear();
            }
            if (State->Finished) {
                Sink.done();
                return true;
            }
            if (Context.Stopping) return false;
            try {
                Page(*State);
            } catch (const std::exception &E) {
                LogError(std::string("http: ") + What + ": store: " + E.what());
                return false;
            }
            return true;
        });
}

}  // namespace virede::gateway::api
