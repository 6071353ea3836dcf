// GET /api/v1/webhooks: every configured webhook as the store's outbox
// has it (read-only; the secret never leaves the gateway): per kind the
// cursor, the deliveries given up, the last error and the last delivery,
// and which gateway delivers it now.
#include "gateway/api/ApiInternal.h"

namespace virede::gateway::api {

namespace {

// Lists the configured webhooks with the delivery state the store holds for them, and describes
// that answer in a schema. HandleWebhooks takes the settings from the configuration, then asks the
// store for one state per URL and kind and for one lease holder per URL. Empty texts become null
// through Text, which the schema allows for the same fields. The schema is written by hand and has
// to follow the handler.
json Text(const std::string &S) { return S.empty() ? json(nullptr) : json(S); }

}  // namespace

void HandleWebhooks(TContext &Context, TCall &Call) {
    json List = json::array();
    for (const TWebhookConfig &W : Context.Config.Webhooks) {
        // Starts as an object, so that a webhook without kinds shows {} and not null.
        json Outbox = json::object();
        int64_t Failed = 0;
        for (const std::string &Kind : W.Kinds) {
            const std::optional<TWebhookState> S = Context.Store.WebhookState(W.Url, Kind);
            // A kind the store has no state for is shown with the default values, not left out.
            const TWebhookState State = S.value_or(TWebhookState{});
            // Sums over the kinds: 2 given up in one and 3 in another make 5 for the webhook.
            Failed += State.Failed;
            Outbox[Kind] = {{"cursor", State.Cursor},
                            {"failed", State.Failed},
                            {"last_error", Text(State.LastError)},
                            {"last_error_at", Text(State.LastErrorAt)},
                            {"delivered_at", Text(State.DeliveredAt)}};
        }
        // The lease covers the whole URL, not one kind, and its name has to equal the one the
        // delivering gateway takes it under; otherwise no holder would be found.
        const std::string Holder = Context.Store.LeaseHolder("outbox:webhook:" + W.Url);
        List.push_back(
            {{"url", W.Url},
             {"kinds", W.Kinds},
             {"controllers", W.Controllers.empty() ? json(nullptr) : json(W.Controllers)},
             {"live_only", W.LiveOnly},
             {"timeout_ms", W.TimeoutMs},
             {"retry_s", W.RetryS},
             {"delivered_by", Text(Holder)},
             {"failed", Failed},
             {"outbox", Outbox}});
    }
    SendJson(Call.Response, 200, json{{"webhooks", List}});
}

json WebhooksSchema() {
    const json Texts = {{"type", "array"}, {"items", {{"type", "string"}}}};
    const json MaybeText = {{"type", {"string", "null"}}};
    json Kind = {{"type", "object"}};
    Kind["properties"] = {
        {"cursor",
         {{"type", "integer"},
          {"description", "every item up to this id was delivered or given up"}}},
        {"failed", {{"type", "integer"}, {"description", "deliveries given up after retry_s"}}},
        {"last_error", MaybeText},
        {"last_error_at", MaybeText},
        {"delivered_at", MaybeText}};
    // The keys of outbox are the names of the kinds, which differ by configuration, so Kind is
    // given as additionalProperties and not under fixed names.
    json Hook = {{"type", "object"}};
    Hook["properties"] = {
        {"url", {{"type", "string"}}},
        {"kinds", Texts},
        {"controllers",
         {{"type", {"array", "null"}},
          {"items", {{"type", "string"}}},
          {"description", "null: every controller"}}},
        {"live_only", {{"type", "boolean"}}},
        {"timeout_ms", {{"type", "integer"}}},
        {"retry_s", {{"type", "integer"}}},
        {"delivered_by",
         {{"type", {"string", "null"}},
          {"description", "the gateway that holds the outbox's lease"}}},
        {"failed", {{"type", "integer"}, {"description", "deliveries given up, every kind"}}},
        {"outbox",
         {{"type", "object"}, {"additionalProperties", Kind}, {"description", "per kind"}}}};
    json Body = {{"type", "object"}};
    Body["properties"] = {{"webhooks", {{"type", "array"}, {"items", Hook}}}};
    return Body;
}

}  // namespace virede::gateway::api
