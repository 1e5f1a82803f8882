#include "scrivanta/protocol/jsonrpc.hpp"
#include "scrivanta/protocol/jsonrpc_companions.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/tree_budget.hpp"

namespace scrivanta::protocol {
namespace {

TEST(JsonRpcRequest, ReadsObjectAndArrayForms) {
  auto r = read_request(R"({"trace":null,"method":"system.version","id":7,"jsonrpc":"2.0","extra":[1]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->jsonrpc, "2.0");
  EXPECT_EQ(r->method, "system.version");
  EXPECT_EQ(r->id, RequestId(std::int64_t{7}));
  EXPECT_FALSE(r->params);
  EXPECT_FALSE(r->trace);

  auto a = read_request(R"(["2.0","abc","m",{"x":1}])");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->id, RequestId(std::string("abc")));
  ASSERT_TRUE(a->params);
  EXPECT_EQ((*a->params)["x"].as_u64(), 1u);

  auto null_id = read_request(R"({"jsonrpc":"2.0","id":null,"method":"m","params":null})");
  ASSERT_TRUE(null_id);
  EXPECT_FALSE(null_id->id);
  EXPECT_FALSE(null_id->params);
}

struct BadRequest {
  const char* text;
  const char* message_start;
};

TEST(JsonRpcRequest, RefusesWithTheReadersText) {
  const BadRequest cases[] = {
      {R"({"jsonrpc":"2.0","id":1})", "missing field `method`"},
      {R"({"id":1,"method":"m"})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})", "duplicate field `id`"},
      {R"([])", "invalid length 0, expected struct JsonRpcRequest with 5 elements"},
      {R"(["2.0"])", "invalid length 2, expected struct JsonRpcRequest with 5 elements"},
      {R"(["2.0",1])", "invalid length 2, expected struct JsonRpcRequest with 5 elements"},
      {R"(["2.0",1,"m",null,null,6])", "trailing characters"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", "data did not match any variant of untagged enum RequestId"},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"m"})",
       "data did not match any variant of untagged enum RequestId"},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", "data did not match any variant of untagged enum RequestId"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"} x)", "trailing characters"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << c.text << " -> " << r.error().text();
  }
}

// A keymap at its validation limits in layers and bindings (64 layers of 512 keycode bindings,
// each with a modifier), written as a client writes it: a few MiB of text.
std::string keymap_at_limits() {
  std::string text = R"({"layers":[)";
  for (int layer = 0; layer < 64; ++layer) {
    if (layer > 0) text += ',';
    text += R"({"index":)" + std::to_string(layer) + R"(,"name":"Layer )" + std::to_string(layer) + R"(","bindings":[)";
    for (int key = 0; key < 512; ++key) {
      if (key > 0) text += ',';
      text += R"({"position":"Key)" + std::to_string(key) +
              R"(","chain":{"pre":[],"primary":{"kind":"keycode","key":"KC_A","modifiers":["shift"]},"post":[]}})";
    }
    text += "]}";
  }
  return text + R"(],"macros":[]})";
}

std::string request_with_params(std::string_view form, const std::string& params) {
  if (form == "positional") return R"(["2.0",1,"keymap.set",)" + params + "]";
  if (form == "unknown member")
    return R"({"jsonrpc":"2.0","id":1,"x":0,"method":"keymap.set","params":)" + params + "}";
  return R"({"jsonrpc":"2.0","id":1,"method":"keymap.set","params":)" + params + "}";
}

// The params' tree may cost a few times the message's text: a keymap at its limits and a long
// text are read, while arrays and objects of tiny values, which cost twenty times their text,
// are refused as they are read once they are large, whichever reader the request's form takes.
TEST(JsonRpcRequest, HoldsTheParamsTreeToAFewTimesTheText) {
  const std::size_t mib = std::size_t{1} << 20;
  const auto repeated = [](std::string_view open, std::string_view item, std::string_view close, std::size_t bytes) {
    std::string text(open);
    text.reserve(bytes + 16);
    while (text.size() + item.size() + close.size() < bytes) {
      if (text.size() > open.size()) text += ',';
      text += item;
    }
    return text += close;
  };
  struct Case {
    const char* name;
    std::string params;
    bool read;
  };
  const std::vector<Case> cases = {
      {"a keymap at its limits", "{\"keymap\":" + keymap_at_limits() + "}", true},
      {"a text of 16 MiB", "[\"" + std::string(16 * mib - 64, 'a') + "\"]", true},
      {"an array of zeros of 8 KiB", repeated("[", "0", "]", 8 * 1024), true},
      {"an array of zeros of 1 MiB", repeated("[", "0", "]", mib), false},
      {"an array of zeros of 16 MiB", repeated("[", "0", "]", 16 * mib), false},
      {"an array of empty texts of 4 MiB", repeated("[", R"("")", "]", 4 * mib), false},
      {"an object of one-letter members of 4 MiB", "[" + repeated("", R"({"a":0})", "", 4 * mib) + "]", false},
  };
  for (const Case& c : cases) {
    for (const char* form : {"plain", "positional", "unknown member"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + form);
      auto r = read_request(request_with_params(form, c.params));
      if (c.read) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(r->params);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("message too large to read: its values would take more than "))
          << r.error().text();
      EXPECT_TRUE(r.error().has_position());
    }
  }
  // Outside a request the reader has no budget.
  EXPECT_TRUE(json::parse(repeated("[", "0", "]", 4 * mib)));
}

// A larger message never reads where a smaller one of the same shape is refused: for each shape
// (an array of one value repeated), the numbers of values whose request reads are all those up to
// some number. The sizes run across the floor of the budget (where the text reaches an eighth of
// it and the budget starts to grow with the text) and across the counts where the stacks the tree
// is built on double, all on one thread, so that each read finds the stacks as the last one left
// them.
// Texts of seven letters and numbers of nine digits, whose tree and stack entries take eight bytes
// per byte of text, read at every size, as do objects of a member with a longer text; the others
// take more and are refused once their tree passes the floor.
TEST(JsonRpcRequest, OfOneShapeEveryMessageSmallerThanOneThatReadsReads) {
  struct Case {
    const char* name;
    std::string value;
    bool reads_at_every_size;
  };
  const std::vector<Case> cases = {
      {"texts of seven letters", R"("abcdefg")", true},
      {"texts of three letters", R"("abc")", false},
      {"small numbers", "42", false},
      {"numbers of nine digits", "123456789", true},
      {"objects of one member", R"({"key":"abcdefghij"})", true},
      {"objects of two one-letter members", R"({"a":1,"b":2})", false},
      {"nested arrays", "[[1,2],[3]]", false},
  };
  const std::size_t floor_text = json::kMessageTreeBudget.floor_bytes / json::kMessageTreeBudget.bytes_per_text_byte;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t unit = c.value.size() + 1;
    std::set<std::size_t> counts;
    for (double count = 256; count < 36000; count *= 1.1) counts.insert(static_cast<std::size_t>(count));
    for (std::size_t doubling = 1024; doubling <= 32768; doubling *= 2) {
      for (std::size_t count = doubling - 12; count <= doubling + 2; ++count) counts.insert(count);
    }
    for (std::size_t count = floor_text / unit - 3; count <= floor_text / unit + 3; ++count) counts.insert(count);
    std::optional<std::size_t> first_refused;
    std::vector<std::size_t> read_after;
    for (std::size_t count : counts) {
      std::string params = "[";
      params.reserve(count * unit + 2);
      for (std::size_t k = 0; k < count; ++k) (params += k > 0 ? "," : "") += c.value;
      params += ']';
      const auto r = read_request(request_with_params("plain", params));
      if (r) {
        if (first_refused) read_after.push_back(count);
        continue;
      }
      ASSERT_TRUE(r.error().message().starts_with("message too large to read: its values would take more than "))
          << count << ": " << r.error().text();
      if (!first_refused) first_refused = count;
    }
    EXPECT_EQ(!first_refused, c.reads_at_every_size) << "first refused at " << first_refused.value_or(0);
    EXPECT_TRUE(read_after.empty()) << read_after.size() << " sizes above " << first_refused.value_or(0)
                                    << " read, the first of them " << (read_after.empty() ? 0 : read_after[0])
                                    << ", the last " << (read_after.empty() ? 0 : read_after.back());
  }
}

// Where a tree passes its budget: each case's text reads with the smallest budget it fits and fails
// one byte below it, at the value that passes it, with the budget named. Each value counts its
// place in the tree and its entry on the stack the tree is built on, which it gives back when its
// array or object closes, so the figures follow the entries as they come and go: every array and
// object closes a container and its entries leave a stack, long texts, keys and numbers count
// their buffers. Each read is made on a thread of its own, whose stacks start empty.
TEST(JsonRpcRequest, TheTreeBudgetEndsAtTheSameValue) {
  const auto read = [](const std::string& text, std::size_t budget) {
    std::optional<json::Error> error;
    std::thread([&] {
      const json::TreeBudgetScope scope(json::TreeBudget{.floor_bytes = budget, .bytes_per_text_byte = 0});
      auto tree = json::parse(text);
      if (!tree) error = tree.error();
    }).join();
    return error;
  };
  const auto repeated = [](std::string_view item, int count) {
    std::string text;
    for (int k = 0; k < count; ++k) text += (k > 0 ? "," : "") + std::string(item);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::size_t fits;    // the smallest budget the tree takes
    std::size_t column;  // where it fails one byte below that
  };
  const std::vector<Case> cases = {
      {"zeros across the stack's growths", "[" + repeated("0", 100) + "]", 8040, 200},
      {"nested arrays giving back their entries", "[" + repeated("[[0],[0,[0,0,0]],[],[[[0]]]]", 12) + "]", 7520, 344},
      {"nested objects", "[" + repeated(R"({"a":{"b":[{"c":1,"d":{}}]},"e":[{"f":2,"g":[]}]})", 12) + "]", 8272, 592},
      {"one object of many members", "{" + repeated(R"("k":1)", 70) + "}", 9000, 416},
      {"keys with escapes", "[" + repeated(R"({"\u0061":[1,{"\n":2}],"b\"":3})", 10) + "]", 3920, 304},
      {"a long text", "[1,\"" + std::string(40000, 'a') + "\",2]", 40281, 40007},
      {"a long text with escapes", "[{\"t\":\"" + repeated("a\\n", 5000) + "\"},1]", 15633, 20010},
      {"a long key and a long number",
       "{\"" + std::string(300, 'k') + "\":[" + std::string(200, '7') + "," + std::string(20, '8') + "]}", 851, 507},
      {"entries given back, then long texts",
       "[[0,0,0,0,0,0,0]," + repeated("\"" + std::string(500, 'x') + "\"", 4) + "]", 2724, 1528},
      {"members given back, then long texts",
       "[{\"a\":0,\"b\":0,\"c\":0,\"d\":0}," + repeated("\"" + std::string(500, 'x') + "\"", 4) + "]", 2732, 1538},
      {"texts, numbers and containers mixed",
       "[" + repeated(R"({"name":"a name longer than inline","n":12345678901234567890,"list":[1,"two",[3]]})", 30) +
           "]",
       15458, 2487},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t low = 0, high = std::size_t{1} << 24;  // fails at low, reads at high
    ASSERT_TRUE(read(c.text, low));
    ASSERT_FALSE(read(c.text, high));
    while (high - low > 1) {
      const std::size_t middle = low + (high - low) / 2;
      (read(c.text, middle) ? low : high) = middle;
    }
    EXPECT_EQ(high, c.fits);
    const auto under = read(c.text, high - 1);
    ASSERT_TRUE(under);
    EXPECT_EQ(under->message(),
              "message too large to read: its values would take more than " + std::to_string(high - 1) + " bytes");
    EXPECT_EQ(under->line(), 1u);
    EXPECT_EQ(under->column(), c.column);
    EXPECT_FALSE(read(c.text, high + 1));
  }
}

TEST(JsonRpcRequest, AcceptsTrailingWhiteSpace) {
  EXPECT_TRUE(read_request("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}\r\n\t "));
}

// The common request shape is read on its own road; the typed record reader is the reference
// for every text, whether it reads (the same members) or not (the same error, position included).
TEST(JsonRpcRequest, ReadsEveryTextAsTheTypedReaderDoes) {
  const char* const texts[] = {
      // Members in any order and spacing, null and absent alike.
      R"({"jsonrpc":"2.0","id":1,"method":"system.version"})",
      " \r\n{ \"method\" : \"m\" ,\t\"jsonrpc\" : \"2.0\" } \n",
      R"({"jsonrpc":"2.0","id":null,"method":"m","params":null,"trace":null})",
      R"({"trace":"0123456789abcdef0123456789abcdef","params":{"b":[1,2.5,"x"],"a":{}},"method":"m","jsonrpc":"1.0"})",
      R"({"jsonrpc":"2.0","id":"a\"b\u00e9\ud83d\ude00","method":"d\u00e9j\u00e0","params":[true,false,null]})",
      R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"m","params":-1.5e3})",
      R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"m","params":"text"})",
      R"({"jsonrpc":"2.0","id":0,"method":"m"})",
      R"({"jsonrpc":"2.0","id":-0,"method":"m"})",
      R"({"jsonrpc":"2.0","id":"","method":"","trace":""})",
      R"({"jsonr\u0070c":"2.0","\u0069d":3,"method":"m"})",
      // Texts and ids at the edges of the in-place reading: a stop byte on either side of a word of
      // eight, eighteen and nineteen digits, exponents and leading zeros.
      R"({"jsonrpc":"2.0","id":123456789012345678,"method":"abcdefgh"})",
      R"({"jsonrpc":"2.0","id":1234567890123456789,"method":"abcdefghijklmnop"})",
      R"({"jsonrpc":"2.0","id":"abcdefg\"","method":"abcdefgh\nx"})",
      "{\"jsonrpc\":\"2.0\",\"method\":\"abcdefgh\xc3\xa9ij\x7f\"}",
      R"({"jsonrpc":"2.0","method":"m","id":12E1})",
      R"({"jsonrpc":"2.0","method":"m","id":7-})",
      R"({"jsonrpc":"2.0","method":"m","id":00})",
      R"({"jsonrpc":"2.0","method":"m","id":0.5})",
      R"({"jsonrpc":"2.0","ids":1,"method":"m"})",
      R"({"jsonrpc":"2.0","methods":"m","method":"m"})",
      "{\"jsonrpc\":\"2.0\",\"method\":\"abcdefghi\x1f\"}",
      "{\"jsonrpc\":\"2.0\",\"method\":\"abcdefghijklmnopq",
      // Left to the typed reader: the positional form and unknown members.
      R"(["2.0",1,"m",{"x":1},"t"])",
      R"({"jsonrpc":"2.0","id":1,"method":"m","extra":[1,{"y":2}]})",
      // Refusals: missing, repeated and mistyped members.
      R"({})",
      R"({"jsonrpc":"2.0","id":1})",
      R"({"id":1,"method":"m"})",
      R"({"jsonrpc":"2.0","method":"m","method":"n"})",
      R"({"jsonrpc":"2.0","method":"m","params":1,"params":2})",
      R"({"jsonrpc":2,"method":"m"})",
      R"({"jsonrpc":"2.0","method":null})",
      R"({"jsonrpc":"2.0","method":"m","trace":7})",
      R"({"jsonrpc":"2.0","method":"m","id":1.0})",
      R"({"jsonrpc":"2.0","method":"m","id":1e2})",
      R"({"jsonrpc":"2.0","method":"m","id":9223372036854775808})",
      R"({"jsonrpc":"2.0","method":"m","id":-9223372036854775809})",
      R"({"jsonrpc":"2.0","method":"m","id":true})",
      R"({"jsonrpc":"2.0","method":"m","id":[1]})",
      R"({"jsonrpc":"2.0","method":"m","id":01})",
      // Syntax faults at every step of the envelope and inside the params.
      "",
      "   ",
      "{",
      R"({"jsonrpc")",
      R"({"jsonrpc":)",
      R"({"jsonrpc" "2.0"})",
      R"({"jsonrpc":"2.0",})",
      R"({"jsonrpc":"2.0" "method":"m"})",
      R"({"jsonrpc":"2.0","method":"m"},)",
      R"({"jsonrpc":"2.0","method":"m"} x)",
      R"({"jsonrpc":"2.0","method":"m"}})",
      R"({jsonrpc:"2.0","method":"m"})",
      R"({"jsonrpc":"2.0","method":"m","id":nul})",
      R"({"jsonrpc":"2.0","method":"m","params":nulL})",
      R"({"jsonrpc":"2.0","method":"m","trace":nullx})",
      R"({"jsonrpc":"2.0","method":"m\q"})",
      R"({"jsonrpc":"2.0","method":"m)",
      "{\"jsonrpc\":\"2.0\",\"method\":\"m\x01\"}",
      "{\"jsonrpc\":\"2.0\",\"method\":\"\xc3\x28\"}",
      "{\"jsonrpc\":\"2.0\",\"me\xff\":\"m\"}",
      R"({"jsonrpc":"2.0","method":"m","id":"\ud800"})",
      R"({"jsonrpc":"2.0","method":"m","params":{"a":1,}})",
      R"({"jsonrpc":"2.0","method":"m","params":[1 2]})",
      R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"a":2}})",
      R"({"jsonrpc":"2.0","method":"m","params":-})",
  };
  auto same = [](std::string_view text) {
    const auto fast = read_request(text);
    const auto typed = json::from_text<JsonRpcRequest>(text);
    ASSERT_EQ(fast.has_value(), typed.has_value()) << text;
    if (!typed) {
      EXPECT_EQ(fast.error().text(), typed.error().text()) << text;
      return;
    }
    EXPECT_EQ(fast->jsonrpc, typed->jsonrpc) << text;
    EXPECT_EQ(fast->id, typed->id) << text;
    EXPECT_EQ(fast->method, typed->method) << text;
    EXPECT_EQ(fast->params, typed->params) << text;
    EXPECT_EQ(fast->trace, typed->trace) << text;
  };
  for (const char* text : texts) same(text);
  // The nesting bound counts the envelope: 127 levels of params read, 128 do not.
  for (const int depth : {126, 127, 128}) {
    same(R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  }
}

TEST(JsonRpcResponse, WritesCompactInDeclaredOrder) {
  json::Value result = json::Value::object({{"z", 1}, {"a", json::Value::object({{"y", true}, {"b", nullptr}})}});
  EXPECT_EQ(write_response(JsonRpcResponse::success(RequestId(std::int64_t{-7}), result)),
            R"({"jsonrpc":"2.0","id":-7,"result":{"a":{"b":null,"y":true},"z":1}})");
  EXPECT_EQ(write_response(JsonRpcResponse::failure(RequestId(std::string("a\"b")), {-32601, "x\n\x01", std::nullopt})),
            R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-32601,"message":"x\n\u0001"}})");
  EXPECT_EQ(
      write_response(JsonRpcResponse::failure(
          RequestId::null(), {-32031, "m", json::Value::object({{"refusal", "busy"}, {"detail", ""}})})),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32031,"message":"m","data":{"detail":"","refusal":"busy"}}})");
}

// An answer from a result's ready text is the answer written from the result's value, whatever
// the id.
TEST(JsonRpcResponse, AnswerFromReadyResultTextIsTheWrittenAnswer) {
  const RequestId ids[] = {RequestId(std::int64_t{0}),
                           RequestId(std::int64_t{-7}),
                           RequestId(std::numeric_limits<std::int64_t>::min()),
                           RequestId(std::numeric_limits<std::int64_t>::max()),
                           RequestId(std::string("a\"b")),
                           RequestId(std::string()),
                           RequestId::null()};
  const char* results[] = {"null", "{}", R"({"a":{"b":null,"y":true},"z":1})", R"("x")"};
  for (const RequestId& id : ids) {
    for (const char* text : results) {
      auto value = json::parse(text);
      ASSERT_TRUE(value) << text;
      EXPECT_EQ(write_result_text(id, text), write_response(JsonRpcResponse::success(id, *value))) << text;
    }
  }
}

TEST(JsonRpcResponse, ReadsWhatItWrites) {
  auto ok = read_response(R"({"jsonrpc":"2.0","id":"x","result":null})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(ok->is_error());
  EXPECT_TRUE(ok->result()->is_null());
  auto err = read_response(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32004,"message":"no"}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->error()->code, -32004);
  EXPECT_FALSE(read_response(R"({"jsonrpc":"2.0","id":3})"));
  EXPECT_FALSE(read_response(R"({"jsonrpc":"2.0","id":3,"result":1,"error":{"code":1,"message":""}})"));
}

TEST(JsonRpcNotification, SubscriptionFollowsParams) {
  EXPECT_EQ(
      write_notification({"system.toast.event", "toast-1", json::Value::object({{"title", "t"}, {"body", "b"}})}),
      R"({"jsonrpc":"2.0","method":"system.toast.event","params":{"body":"b","title":"t"},"subscription":"toast-1"})");
  EXPECT_EQ(write_notification({"x.event", std::nullopt, json::Value()}),
            R"({"jsonrpc":"2.0","method":"x.event","params":null})");
}

TEST(JsonRpcRequest, ClientsWriteTraceOnlyWhenPresent) {
  JsonRpcRequest r{"2.0", RequestId(std::int64_t{1}), "system.version", std::nullopt, std::nullopt};
  EXPECT_EQ(write_request(r), R"({"jsonrpc":"2.0","id":1,"method":"system.version","params":null})");
  r.trace = "abc";
  r.params = json::Value::object({{"b", 2}, {"a", 1}});
  EXPECT_EQ(write_request(r),
            R"({"jsonrpc":"2.0","id":1,"method":"system.version","params":{"a":1,"b":2},"trace":"abc"})");
}

TEST(LogLevelNames, WholeNameAnyAsciiCase) {
  EXPECT_EQ(parse_log_level_name("INFO"), LogLevel::info);
  EXPECT_EQ(parse_log_level_name("Info"), LogLevel::info);
  EXPECT_EQ(parse_log_level_name("info"), LogLevel::info);
  EXPECT_EQ(parse_log_level_name("trace"), LogLevel::trace);
  EXPECT_EQ(parse_log_level_name("ERROR"), LogLevel::error);
  for (const char* bad : {"", " INFO", "INFO ", "WARNING", "inf"}) EXPECT_FALSE(parse_log_level_name(bad)) << bad;
}

}  // namespace
}  // namespace scrivanta::protocol
