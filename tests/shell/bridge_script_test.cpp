// The injected bridge script, run in JavaScriptCore (no display, no web view)
// against a stand-in for the web view's message channel.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "bridge_script.h"
#include "delivery_script.h"

namespace dovrin::host {
namespace {

class BridgeScript : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = jsc_context_new();
        // The channel records each message and answers it the way the host does:
        // resolved with JSON text, or rejected with an Error carrying the text.
        eval(R"JS(
      var window = globalThis;
      // The document's address, which a real page cannot change.
      var location = { protocol: 'dovrin:', host: 'localhost', origin: 'dovrin://localhost' };
      var sent = [];
      var answers = [];
      window.webkit = { messageHandlers: { dovrinIpc: { postMessage(m) {
        sent.push(m);
        const a = answers.shift();
        return a.ok ? Promise.resolve(a.text) : Promise.reject(new Error(a.text));
      } } } };
      var outcome = [];
      function track(p) { p.then((v) => outcome.push(['resolved', v]), (e) => outcome.push(['rejected', e])); }
      function bytes(raw) { return Array.from(raw, (c) => c.charCodeAt(0)); }
    )JS");
        eval(bridge_script("k3y"));
    }
    void TearDown() override { g_object_unref(context_); }

    std::string eval(const std::string& code) {
        JSCValue* v = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
        JSCException* e = jsc_context_get_exception(context_);
        std::string out;
        if (e != nullptr) {
            out = std::string("exception: ") + jsc_exception_get_message(e);
            jsc_context_clear_exception(context_);
        } else if (v != nullptr && !jsc_value_is_undefined(v)) {
            char* text = jsc_value_to_json(v, 0);
            out = text != nullptr ? text : "";
            g_free(text);
        }
        if (v != nullptr) g_object_unref(v);
        return out;
    }

    JSCContext* context_ = nullptr;
};

TEST_F(BridgeScript, InvokeSendsKeyNameAndArgumentsAsJson) {
    eval(R"(answers.push({ ok: true, text: '{"loggedOut":false}' });
          track(__DOVRIN_IPC__.invoke('read_session_credential', { b: 1, a: [true] }));)");
    EXPECT_EQ(
        eval("JSON.stringify(sent)"),
        R"("[{\"key\":\"k3y\",\"cmd\":\"read_session_credential\",\"args\":\"{\\\"b\\\":1,\\\"a\\\":[true]}\"}]")");
    EXPECT_EQ(eval("outcome"), R"([["resolved",{"loggedOut":false}]])");
}

TEST_F(BridgeScript, MissingArgumentsAreAnEmptyObject) {
    eval(R"(answers.push({ ok: true, text: '"0.1.1"' }); track(__DOVRIN_IPC__.invoke('plugin:app|version'));)");
    EXPECT_EQ(eval("sent[0].args"), R"("{}")");
    EXPECT_EQ(eval("outcome"), R"([["resolved","0.1.1"]])");
}

TEST_F(BridgeScript, RejectionIsThePlainText) {
    eval(R"(answers.push({ ok: false, text: 'Command get_velmora_status not found' });
          track(__DOVRIN_IPC__.invoke('get_velmora_status'));)");
    EXPECT_EQ(eval("outcome"), R"([["rejected","Command get_velmora_status not found"]])");
}

TEST_F(BridgeScript, BinaryArgumentsGoAsRawBytes) {
    eval(R"(answers.push({ ok: true, text: 'null' }, { ok: true, text: 'null' });
          __DOVRIN_IPC__.invoke('write_session_credential', new Uint8Array([1, 2, 255]));
          __DOVRIN_IPC__.invoke('write_session_credential', new Uint8Array([9, 8, 7, 6]).subarray(1, 3).buffer);
          __DOVRIN_IPC__.invoke('write_session_credential', new Uint8Array([9, 8, 7, 6]).subarray(1, 3));)");
    EXPECT_EQ(eval("bytes(sent[0].raw)"), "[1,2,255]");
    EXPECT_EQ(eval("sent[0].args"), "");
    EXPECT_EQ(eval("bytes(sent[1].raw)"), "[9,8,7,6]");
    EXPECT_EQ(eval("bytes(sent[2].raw)"), "[8,7]");
    // Long enough to be taken in several pieces.
    eval(R"(answers.push({ ok: true, text: 'null' });
          var long = new Uint8Array(70000).map((_, i) => (i * 7) & 255);
          __DOVRIN_IPC__.invoke('write_session_credential', long);)");
    EXPECT_EQ(eval("typeof sent[3].raw"), R"("string")");
    EXPECT_EQ(eval("JSON.stringify(bytes(sent[3].raw)) === JSON.stringify(Array.from(long))"), "true");
}

TEST_F(BridgeScript, DeliveredEventsReachTheirCallback) {
    eval(R"(var got = [];
          var id = __DOVRIN_IPC__.transformCallback((m) => got.push(m));
          var once = __DOVRIN_IPC__.transformCallback((m) => got.push('once'), true);)");
    eval(delivery_script(1, "dovrin-session-changed", 3, "null"));
    eval(delivery_script(2, "x", 4, "{}"));
    eval(delivery_script(2, "x", 4, "{}"));
    eval(delivery_script(99, "x", 5, "{}"));  // an unknown callback is ignored
    EXPECT_EQ(eval("got"), R"([{"event":"dovrin-session-changed","id":3,"payload":null},"once"])");
    eval("__DOVRIN_IPC__.unregisterCallback(id)");
    eval(delivery_script(1, "dovrin-session-changed", 3, "null"));
    EXPECT_EQ(eval("got.length"), "2");
}

// A page of another origin, or a blob: document that the app's page made
// (whose origin is the app's), may hold a global of the bridge's name, its
// own, when a delivery meant for the app's page runs in it.
TEST_F(BridgeScript, DeliveriesRunOnlyInDocumentsOfTheAppOrigin) {
    JSCContext* page = jsc_context_new();
    const struct {
        const char* location;  // protocol, host and origin of the document's address
        const char* delivered;
    } cases[] = {
        {"'dovrin:', host: 'localhost', origin: 'dovrin://localhost'", "1"},
        {"'http:', host: '127.0.0.1:4100', origin: 'http://127.0.0.1:4100'", "0"},
        {"'dovrin:', host: 'localhost.example', origin: 'dovrin://localhost.example'", "0"},
        {"'dovrin:', host: 'localhost:8080', origin: 'dovrin://localhost:8080'", "0"},
        {"'about:', host: '', origin: 'null'", "0"},
        {"'blob:', host: '', origin: 'dovrin://localhost'", "0"},
    };
    for (const auto& c : cases) {
        const std::string script = "var window = globalThis; var location = { protocol: " + std::string(c.location) +
                                   " }; var caught = [];"
                                   "window.__DOVRIN_IPC__ = { __deliver(h, m) { caught.push(m); } };" +
                                   delivery_script(1, "dovrin-identity-changed", 2, "\"sub:org\"") + "caught.length";
        JSCValue* v = jsc_context_evaluate(page, script.c_str(), static_cast<gssize>(script.size()));
        char* text = jsc_value_to_json(v, 0);
        EXPECT_STREQ(text, c.delivered) << c.location;
        g_free(text);
        g_object_unref(v);
    }
    g_object_unref(page);
}

// The listener gets the very JSON value that the host holds: no member taken
// for something else, no character changed on the way.
TEST_F(BridgeScript, PayloadsArriveAsTheJsonValueTheyAre) {
    const struct {
        const char* payload;  // as the host writes it
        const char* check;    // script, true when the payload `p` arrived whole
    } cases[] = {
        {R"({"__proto__":{"polluted":true},"a":1})",
         "Object.getPrototypeOf(p) === Object.prototype && ({}).polluted === undefined && "
         "Object.keys(p).join() === '__proto__,a' && p.__proto__.polluted === true && p.a === 1"},
        {R"([{"__proto__":null}])", "Object.getPrototypeOf(p[0]) === Object.prototype && p[0].__proto__ === null"},
        {R"({"constructor":{"prototype":{"x":1}}})",
         "Object.keys(p).join() === 'constructor' && p.constructor.prototype.x === 1 && ({}).x === undefined"},
        {R"({"":"no name","a":{"":[]}})", "p[''] === 'no name' && Array.isArray(p.a[''])"},
        {"\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\"", "p === 'a\\u2028b\\u2029c'"},
        {"\"\xF0\x9F\x98\x80 \\ud83d\\ude00\"", "p === '\\ud83d\\ude00 \\ud83d\\ude00'"},
        {R"("\"});alert(1);//")", "p === '\"});alert(1);//'"},
    };
    eval(R"(var got = []; __DOVRIN_IPC__.transformCallback((m) => got.push(m.payload));)");
    for (const auto& c : cases) {
        eval("got = [];");
        EXPECT_EQ(eval(delivery_script(1, "x", 1, c.payload)), "") << c.payload;
        EXPECT_EQ(eval(std::string("got.length === 1 && ((p) => ") + c.check + ")(got[0])"), "true") << c.payload;
    }
}

TEST_F(BridgeScript, AListenerThatThrowsDoesNotSilenceTheOthers) {
    eval(R"(var heard = [];
          var failing = __DOVRIN_IPC__.transformCallback(() => { throw new Error('listener failed'); });
          var after = __DOVRIN_IPC__.transformCallback((m) => heard.push(m.id));)");
    ASSERT_EQ(eval("[failing, after]"), "[1,2]");
    // The host hands one event to all of a page's listeners in one script.
    EXPECT_EQ(eval(delivery_script(1, "dovrin-session-changed", 5, "null") +
                   delivery_script(2, "dovrin-session-changed", 6, "null")),
              "");
    EXPECT_EQ(eval("heard"), "[6]");
}

TEST_F(BridgeScript, TheGlobalCannotBeReplaced) {
    EXPECT_EQ(eval("'__DOVRIN_IPC__' in window"), "true");
    EXPECT_EQ(eval("Object.keys(__DOVRIN_IPC__).sort()"), R"(["invoke","transformCallback","unregisterCallback"])");
    eval("window.__DOVRIN_IPC__ = null");
    EXPECT_EQ(eval("typeof __DOVRIN_IPC__.invoke"), R"("function")");
    // Injected twice (a second document start in the same global): the first stays.
    eval(bridge_script("other"));
    eval(R"(answers.push({ ok: true, text: 'null' }); __DOVRIN_IPC__.invoke('x');)");
    EXPECT_EQ(eval("sent[0].key"), R"("k3y")");
}

}  // namespace
}  // namespace dovrin::host
