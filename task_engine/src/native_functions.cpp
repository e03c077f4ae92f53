#include "task_engine/native_functions.hpp"

#include "js/heap_context.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"

namespace task_engine::native_functions {

namespace {

enum class Lookup { Null, Bool, Number, String, Failed };

struct LookupResult {
    Lookup kind = Lookup::Null;
    bool boolean = false;
    double number = 0.0;
};

// All C++ work of getMsg happens here, so that nothing with a destructor is alive in the native
// itself when the engine unwinds it (a refused allocation while pushing the result).
LookupResult lookup(js::detail::HeapContext* context, duk_uint_t deviceId, duk_uint_t messageId,
                    const char* key, duk_size_t keyLength) noexcept {
    LookupResult result;
    try {
        if (context == nullptr || context->cache == nullptr) {
            return result;
        }
        const auto message = context->cache->getMsg(static_cast<std::uint16_t>(deviceId),
                                                    static_cast<std::uint16_t>(messageId),
                                                    std::string(key, keyLength));
        if (!message) {
            return result;
        }
        using rcl_interfaces::msg::ParameterType;
        const auto& value = message->value;
        switch (value.type) {
            case ParameterType::PARAMETER_BOOL:
                result.kind = Lookup::Bool;
                result.boolean = value.bool_value;
                break;
            case ParameterType::PARAMETER_INTEGER:
                result.kind = Lookup::Number;
                result.number = static_cast<double>(value.integer_value);
                break;
            case ParameterType::PARAMETER_DOUBLE:
                result.kind = Lookup::Number;
                result.number = value.double_value;
                break;
            case ParameterType::PARAMETER_STRING:
                result.kind = Lookup::String;
                context->scratch = value.string_value;
                break;
            default:
                break;
        }
    } catch (...) {
        result.kind = Lookup::Failed;
    }
    return result;
}

}  // namespace

duk_ret_t native_getMsg(duk_context* ctx) {
    duk_require_number(ctx, 0);
    duk_require_number(ctx, 1);
    duk_size_t keyLength = 0;
    const char* key = duk_require_lstring(ctx, 2, &keyLength);
    // ToUint32 with clamping: fraction dropped, negatives and NaN give 0.
    const duk_uint_t deviceId = duk_get_uint(ctx, 0);
    const duk_uint_t messageId = duk_get_uint(ctx, 1);
    js::detail::HeapContext* context = js::detail::heapContext(ctx);
    const LookupResult result = lookup(context, deviceId, messageId, key, keyLength);
    switch (result.kind) {
        case Lookup::Null:
            duk_push_null(ctx);
            break;
        case Lookup::Bool:
            duk_push_boolean(ctx, result.boolean ? 1 : 0);
            break;
        case Lookup::Number:
            duk_push_number(ctx, result.number);
            break;
        case Lookup::String:
            duk_push_lstring(ctx, context->scratch.data(), context->scratch.size());
            break;
        case Lookup::Failed:
            return duk_error(ctx, DUK_ERR_ERROR, "getMsg: cache lookup failed");
    }
    return 1;
}

bool registerTaskEngineNatives(js::JsBackend& backend, std::shared_ptr<DeviceMessageCache> cache) {
    return backend.attachMessageCache(std::move(cache));
}

}  // namespace task_engine::native_functions
