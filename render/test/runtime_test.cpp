// The plugin runtime manager on real plugin libraries: loading, unloading, render order, the
// configuration registry, schemas and consumer descriptors, and plugins that throw.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "HostTestSupport.hpp"
#include "PluginCatalog.hpp"
#include "PluginRuntimeManager.hpp"
#include "SwString.h"

namespace {

using algo_test::LogCapture;
using render_node_pkg::ActiveRenderPlugin;
using render_node_pkg::PluginCatalog;
using render_node_pkg::PluginCatalogEntry;
using render_node_pkg::PluginRuntimeManager;
using render_test::countEvents;

// Drives the plugin runtime manager with a catalog of real test plugins and checks what it loads,
// in which order, and what each plugin is told. A test selects classes, which fixes the render
// order and unloads what is no longer wanted, and then asks for an automatic load or loads one
// entry itself. The plugins record their calls as events and can be told through options to throw,
// so the tests compare event lists, log lines and the manager's own listings. Because events pile
// up, tests clear them before a step whose exact calls matter.
std::string base64(const std::string& text) {
  return SwString(text).toBase64();
}

// Every test gets a new fixture object and thus a newly built catalog, while each test makes its
// own manager, so no selection or stored configuration passes from one test to the next.
class RuntimeTest : public render_test::HostTest {
 protected:
  // The base set-up runs first, since the catalog rebuild relies on what the host fixture
  // prepares.
  void SetUp() override {
    HostTest::SetUp();
    catalog_.rebuild(logger_, false);
  }

  // An unknown class is reported as a failure but does not stop the test; the caller then goes on
  // with an empty entry.
  PluginCatalogEntry entry(const std::string& cls) const {
    const auto found = catalog_.entryForClass(cls);
    EXPECT_TRUE(found) << cls;
    return found.value_or(PluginCatalogEntry{});
  }
  // The order of the classes is the render order the manager must follow. The loaders are handed
  // over together with the entries, because an entry without a loader cannot be loaded.
  void select(PluginRuntimeManager& manager, const std::vector<std::string>& classes) const {
    std::vector<PluginCatalogEntry> entries;
    for (const auto& cls : classes) entries.push_back(entry(cls));
    manager.setCatalogSnapshot(entries, catalog_.loadersByClass());
  }
  // Reads the keys of loaded plugins only, so a selected class that failed to load is absent from
  // the result.
  static std::vector<std::string> order(const PluginRuntimeManager& manager) {
    std::vector<std::string> keys;
    for (const ActiveRenderPlugin& active : manager.listActivePlugins())
      keys.push_back(active.pluginKey);
    return keys;
  }

  PluginCatalog catalog_;
};

TEST_F(RuntimeTest, SelectionLoadsReordersAndUnloadsWithoutRecreating) {
  PluginRuntimeManager manager(logger_);
  // DrawOverlay is named twice on purpose: it must load once and keep the place of its first
  // mention.
  select(manager, {"DrawOverlay", "NoUuidOverlay", "AliasOverlay", "DrawOverlay"});
  // The result tells whether this pass loaded something, which is why the same call further down,
  // with all three loaded, returns false.
  EXPECT_TRUE(manager.updateAutoLoad({"detection.v1"}));
  EXPECT_EQ(order(manager),
            (std::vector<std::string>{"DrawOverlay", "NoUuidOverlay", "AliasOverlay"}));
  EXPECT_FALSE(manager.updateAutoLoad({}));  // nothing left to load

  // Only the order differs from the first selection, so the loaded instances must be moved and not
  // remade. The init count staying at 1 proves it.
  select(manager, {"AliasOverlay", "DrawOverlay", "NoUuidOverlay"});
  EXPECT_EQ(order(manager),
            (std::vector<std::string>{"AliasOverlay", "DrawOverlay", "NoUuidOverlay"}));
  EXPECT_EQ(countEvents("DrawOverlay:init"), 1u);

  LogCapture capture;
  // Dropping classes from the selection unloads them at once, with no further update call.
  select(manager, {"AliasOverlay"});
  EXPECT_EQ(order(manager), (std::vector<std::string>{"AliasOverlay"}));
  // Every instance made (the requirement probe's and the loaded one) is gone.
  EXPECT_EQ(countEvents("DrawOverlay:destroyed"), countEvents("DrawOverlay:constructed"));
  EXPECT_TRUE(LogCapture::contains("[PluginRuntimeManager] unloaded 'DrawOverlay'"));
  EXPECT_TRUE(
      LogCapture::contains("[PluginRuntimeManager] unload 'DrawOverlay' due to policy removal"));

  select(manager, {});
  EXPECT_TRUE(order(manager).empty());
  EXPECT_TRUE(manager.listRunning().empty());
}

TEST_F(RuntimeTest, AClassThatFailsToLoadLeavesAGapAndIsRetried) {
  // Options are keyed by class and operation. This one lets construction succeed and then makes
  // init throw.
  render_test::setOption("StdThrowOverlay.init", "throw");
  PluginRuntimeManager manager(logger_);
  select(manager, {"AliasOverlay", "StdThrowOverlay", "DrawOverlay"});
  LogCapture capture;
  manager.updateAutoLoad({});
  EXPECT_EQ(order(manager), (std::vector<std::string>{"AliasOverlay", "DrawOverlay"}));
  EXPECT_TRUE(
      LogCapture::contains("[PluginRuntimeManager] configured load skipped for 'StdThrowOverlay': "
                           "exception: StdThrowOverlay init failed"));
  // The instance whose init threw has to be destroyed, so both counts must agree however many
  // instances were made.
  EXPECT_EQ(countEvents("StdThrowOverlay:destroyed"), countEvents("StdThrowOverlay:constructed"));

  // This listing has a row for each selected class, loaded or not, so it shows three rows where
  // the active list has two. The row that is not loaded falls back to its class name and has no
  // uuid.
  const auto rows = manager.listRunning();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].className, "StdThrowOverlay");
  EXPECT_EQ(rows[1].name, "StdThrowOverlay");
  EXPECT_EQ(rows[1].library, "render_test_plugins");
  EXPECT_FALSE(rows[1].loaded);
  EXPECT_TRUE(rows[1].uuid.empty());
  EXPECT_TRUE(rows[0].loaded);
  EXPECT_EQ(rows[0].name, "RenamedOverlay");
  // Finding the prefix at position 0 means the uuid starts with it; the rest of the uuid is left
  // open.
  EXPECT_EQ(rows[0].uuid.rfind("AliasOverlay-", 0), 0u);

  render_test::clearOptions();
  // The retried class must return to its selected place between the other two, not to the end of
  // the render order.
  EXPECT_TRUE(manager.updateAutoLoad({}));
  EXPECT_EQ(order(manager),
            (std::vector<std::string>{"AliasOverlay", "StdThrowOverlay", "DrawOverlay"}));
}

TEST_F(RuntimeTest, LoadCallsThePluginInOrderAndChoosesItsConfiguration) {
  PluginRuntimeManager manager(logger_);
  manager.setDebugEnabled(true);
  // Starts at -1 so that a 0 afterwards proves the manager wrote it. The class is not loaded yet,
  // so the value is stored but reaches no instance.
  int applied = -1;
  ASSERT_TRUE(manager.storeConfigForClass("DrawOverlay", "{\"stored\":1}", applied));
  EXPECT_EQ(applied, 0);

  // Each row gives the text passed to the load and the one setConfig call that must follow. A JSON
  // text that is given wins, then the stored one, and other text is used only when nothing is
  // stored. That last text arrives trimmed, without the blanks around it.
  const struct {
    const char* cls;
    const char* given;
    const char* setConfig;  // null: not called
  } cases[] = {
      {"DrawOverlay", "{}", "{}"},                      // a given object wins over the stored one
      {"DrawOverlay", "", "{\"stored\":1}"},            // nothing given: the stored one
      {"DrawOverlay", "not json", "{\"stored\":1}"},    // not JSON: the stored one
      {"NoUuidOverlay", "", nullptr},                   // nothing stored, nothing given
      {"NoUuidOverlay", " plain text ", "plain text"},  // passed as it is when nothing is stored
  };
  for (const auto& c : cases) {
    // The end of each pass empties the selection, so the classes are selected again here and every
    // case starts from an unloaded plugin.
    select(manager, {"DrawOverlay", "NoUuidOverlay"});
    render_test::clearEvents();
    // The old value must be overwritten even when the plugin has no uuid, in which case the caller
    // gets an empty string.
    std::string uuid = "old";
    std::string message;
    ASSERT_TRUE(manager.loadPlugin(entry(c.cls), c.given, &uuid, &message))
        << c.cls << " " << c.given;
    const std::string name = c.cls;
    // The debug flag is passed on before init, so that a plugin can already use it there, and the
    // configuration comes after init.
    std::vector<std::string> expected{name + ":constructed", name + ":enableDebug:1",
                                      name + ":init"};
    if (c.setConfig) expected.push_back(name + ":setConfig:" + c.setConfig);
    EXPECT_EQ(render_test::events(), expected) << c.given;
    if (name == "NoUuidOverlay") {
      EXPECT_EQ(message, "OK (uuid unavailable)");
      EXPECT_EQ(uuid, "");
    } else {
      EXPECT_EQ(message, "OK");
      EXPECT_EQ(uuid.rfind("DrawOverlay-", 0), 0u);
      // Loaded once only: the second load answers with the first instance's uuid.
      std::string again;
      // The configuration given to this second load is not a reason to make another instance; the
      // call still succeeds.
      EXPECT_TRUE(manager.loadPlugin(entry(c.cls), "{}", &again, &message));
      EXPECT_EQ(message, "already loaded");
      EXPECT_EQ(again, uuid);
      EXPECT_EQ(countEvents("DrawOverlay:constructed"), 1u);
    }
    select(manager, {});  // unload for the next case
  }

  select(manager, {"DrawOverlay"});
  std::string uuid = "old";
  std::string message;
  PluginCatalogEntry blank = entry("DrawOverlay");
  // A class name of blanks alone counts as empty, and the refusal also clears the caller's uuid.
  blank.className = " \t ";
  EXPECT_FALSE(manager.loadPlugin(blank, "", &uuid, &message));
  EXPECT_EQ(message, "invalid catalog entry");
  EXPECT_EQ(uuid, "");
  // An entry the catalog does not hold, so the selection supplied no loader for it.
  PluginCatalogEntry noLoader{"UncataloguedOverlay", "render_test_plugins", "render_test_plugins",
                              ""};
  EXPECT_FALSE(manager.loadPlugin(noLoader, "", &uuid, &message));
  EXPECT_EQ(message, "plugin loader unavailable");
}

// Two kinds of throw are covered. A standard exception keeps its own text, while any other is
// reported by the name of the call it came from.
TEST_F(RuntimeTest, ExceptionsFromPluginsNeverLeaveTheManager) {
  const struct {
    const char* cls;
    const char* operation;
    const char* message;
  } failingLoads[] = {
      {"StdThrowOverlay", "constructor", "exception: StdThrowOverlay constructor failed"},
      {"StdThrowOverlay", "init", "exception: StdThrowOverlay init failed"},
      {"StdThrowOverlay", "setConfig", "exception: StdThrowOverlay setConfig failed"},
      {"ForeignThrowOverlay", "constructor", "exception: unknown exception in constructor()"},
      {"ForeignThrowOverlay", "init", "exception: unknown exception in init()"},
      {"ForeignThrowOverlay", "setConfig", "exception: unknown exception in setConfig()"},
  };
  for (const auto& c : failingLoads) {
    // Options outlast a single case, so they are cleared first; otherwise an earlier throw would
    // hit before the operation under test.
    render_test::clearOptions();
    render_test::setOption(std::string(c.cls) + "." + c.operation, "throw");
    PluginRuntimeManager manager(logger_);
    select(manager, {c.cls});
    LogCapture capture;
    std::string uuid;
    std::string message;
    // A JSON configuration is given so that the load gets as far as setConfig, which would
    // otherwise not be called.
    EXPECT_FALSE(manager.loadPlugin(entry(c.cls), "{\"a\":1}", &uuid, &message))
        << c.cls << " " << c.operation;
    EXPECT_EQ(message, c.message);
    // The log line carries the message without its leading "exception: ", which is 11 characters
    // long. For the init case that leaves "StdThrowOverlay init failed".
    EXPECT_TRUE(LogCapture::contains(
        std::string("[PluginRuntimeManager] failed loading '") + c.cls +
        "' from package 'render_test_plugins' via loader 'render_test_plugins': " +
        std::string(c.message).substr(11)))
        << c.message;
    EXPECT_TRUE(manager.listActivePlugins().empty());
  }

  // Failures of the other calls only lose what the call would have given.
  render_test::clearOptions();
  // These calls all throw at once, while the constructor and init still work, so the load itself
  // must succeed.
  for (const char* op :
       {"enableDebug", "input_requirements", "getUuid", "getName", "getConfigList", "setConfig"}) {
    render_test::setOption(std::string("ForeignThrowOverlay.") + op, "throw");
  }
  PluginRuntimeManager manager(logger_);
  select(manager, {"ForeignThrowOverlay"});
  LogCapture capture;
  std::string message;
  // The caller may pass no place for the uuid. The empty configuration also keeps setConfig out of
  // this load, where a throw would make it fail.
  ASSERT_TRUE(manager.loadPlugin(entry("ForeignThrowOverlay"), "", nullptr, &message));
  EXPECT_EQ(message, "OK (uuid unavailable)");
  EXPECT_TRUE(
      LogCapture::contains("[PluginRuntimeManager] enableDebug() of 'ForeignThrowOverlay' threw a "
                           "non-standard exception"));
  int applied = -1;
  // The value is stored although the loaded plugin threw on it; only the count of instances that
  // took it stays 0.
  EXPECT_TRUE(manager.storeConfigForClass("ForeignThrowOverlay", "{}", applied));
  EXPECT_EQ(applied, 0);
  EXPECT_FALSE(manager.getSchemaForClass("ForeignThrowOverlay"));
  const auto active = manager.listActivePlugins();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].pluginKey, "ForeignThrowOverlay");
  // The key comes from the class the plugin is held under, so it survives a getName that throws,
  // whereas the consumer's name is left empty.
  EXPECT_EQ(active[0].consumer.pluginKey, "ForeignThrowOverlay");
  EXPECT_EQ(active[0].consumer.name, "");
  EXPECT_TRUE(active[0].consumer.requirements.empty());
  EXPECT_FALSE(manager.resolveRequirementsForClass_("ForeignThrowOverlay").resolved);
  for (const char* op : {"setConfig", "getConfigList", "getName", "input_requirements"}) {
    EXPECT_TRUE(LogCapture::contains(std::string("[PluginRuntimeManager] ") + op +
                                     "() of 'ForeignThrowOverlay' threw a non-standard exception"))
        << op;
  }
  const auto rows = manager.listRunning();
  ASSERT_EQ(rows.size(), 1u);
  // Unlike the consumer descriptor, this row replaces the lost name with the class name.
  EXPECT_EQ(rows[0].name, "ForeignThrowOverlay");
  EXPECT_TRUE(rows[0].loaded);
}

TEST_F(RuntimeTest, NoRenderBackendMeansNoLoad) {
  // The factory returns null in place of a backend, and the load must be refused before an
  // instance is constructed.
  PluginRuntimeManager manager(logger_, [] { return std::unique_ptr<IRenderBackend>(); });
  std::string message;
  EXPECT_FALSE(manager.loadPlugin(entry("DrawOverlay"), "", nullptr, &message));
  EXPECT_EQ(message, "render backend unavailable");
  EXPECT_EQ(countEvents("DrawOverlay:constructed"), 0u);
}

TEST_F(RuntimeTest, ConfigurationsAreStoredAsJsonAndReadInEitherForm) {
  PluginRuntimeManager manager(logger_);
  select(manager, {"DrawOverlay"});
  // The plugin is loaded first, so a stored value is also applied at once and the count can be 1.
  manager.updateAutoLoad({});

  // Only a complete JSON object or array is accepted. A bare number is refused, and so is "{}{}",
  // whose halves are each valid alone. Outer blanks are trimmed but the text inside stays as
  // written, as the blank in {"a": 1} shows.
  const struct {
    const char* label;
    const char* text;
    bool stored;
    int applied;
    const char* storedForm;  // null: nothing stored
  } stores[] = {
      {"object with blanks", "  {\"a\": 1}\n", true, 1, "{\"a\": 1}"},
      {"array", "[1,2]", true, 1, "[1,2]"},
      {"bare number", "42", false, 0, nullptr},
      {"text", "hello", false, 0, nullptr},
      {"unterminated", "{", false, 0, nullptr},
      {"braces around no JSON", "{not json}", false, 0, nullptr},
      {"member without a value", "{\"overlay\": }", false, 0, nullptr},
      {"two documents", "{}{}", false, 0, nullptr},
  };
  for (const auto& s : stores) {
    // The registry is emptied before the events are cleared, so that nothing this reset causes is
    // counted against the store below.
    manager.setConfigRegistry({});
    render_test::clearEvents();
    int applied = -1;
    // The key is trimmed and loses its package prefix, so the value is found again under
    // "DrawOverlay".
    EXPECT_EQ(manager.storeConfigForClass(" pkg/DrawOverlay ", s.text, applied), s.stored)
        << s.label;
    EXPECT_EQ(applied, s.applied) << s.label;
    const auto registry = manager.getConfigRegistry();
    if (!s.storedForm) {
      // A refused text must leave no entry at all, not an empty one.
      EXPECT_TRUE(registry.empty()) << s.label;
      continue;
    }
    // Stored as the JSON text itself, so the settings file shows it as JSON.
    EXPECT_EQ(registry.at("DrawOverlay"), s.storedForm) << s.label;
    EXPECT_EQ(manager.getStoredConfigJson("DrawOverlay").value_or("none"), s.storedForm) << s.label;
    EXPECT_EQ(render_test::events(),
              (std::vector<std::string>{std::string("DrawOverlay:setConfig:") + s.storedForm}));
  }

  // The line break goes in after the fourth character. The result is neither JSON nor accepted as
  // base64, so it must stay exactly as it is.
  const std::string broken = base64("{\"c\":3}").insert(4, "\n");
  // The registry form and the JSON form are checked apart: a text that is no configuration stays
  // in the registry, so it is not lost, but it has no JSON form and so is sent to no plugin.
  const struct {
    std::string label;
    std::string value;
    std::string registryForm;
    std::optional<std::string> json;
  } registries[] = {
      {"plain array", " [1, 2] ", "[1, 2]", "[1, 2]"},
      // The form older settings files hold: read into its text, written back as JSON.
      {"base64 object", base64("{\"b\":2}"), "{\"b\":2}", "{\"b\":2}"},
      {"neither", " not a config ", "not a config", std::nullopt},
      {"base64 of text", base64("plain"), base64("plain"), std::nullopt},
      {"base64 broken by a line break", broken, broken, std::nullopt},
      // A broken text is kept as given and reaches no plugin, also in the base64 form a
      // registry written before it was refused may hold.
      {"braces around no JSON", " {not json} ", "{not json}", std::nullopt},
      {"base64 of braces around no JSON", base64("{not json}"), base64("{not json}"), std::nullopt},
  };
  for (const auto& r : registries) {
    render_test::clearEvents();
    // The second key is only blanks and has to be dropped, which is why the registry holds one
    // entry.
    manager.setConfigRegistry({{"DrawOverlay", r.value}, {"  ", "{}"}});
    const auto registry = manager.getConfigRegistry();
    EXPECT_EQ(registry.size(), 1u) << r.label;
    EXPECT_EQ(registry.at("DrawOverlay"), r.registryForm) << r.label;
    EXPECT_EQ(manager.getStoredConfigJson("DrawOverlay"), r.json) << r.label;
    // Replacing the registry tells the loaded plugin once when there is a JSON form and not at all
    // when there is none.
    EXPECT_EQ(render_test::eventsWith("DrawOverlay:setConfig:").size(), r.json ? 1u : 0u)
        << r.label;
    if (r.json) {
      EXPECT_EQ(countEvents("DrawOverlay:setConfig:" + *r.json), 1u) << r.label;
    }
  }

  // Keys that name one token leave one value.
  manager.setConfigRegistry({{"pkg/DrawOverlay", "{\"x\":1}"}, {"DrawOverlay", "{\"x\":1}"}});
  EXPECT_EQ(manager.getConfigRegistry().size(), 1u);

  // A value stored for a class that is not loaded reaches it when it loads.
  int applied = -1;
  EXPECT_TRUE(manager.storeConfigForClass("NoUuidOverlay", "{\"later\":true}", applied));
  EXPECT_EQ(applied, 0);
  // DrawOverlay stays selected and loaded; the following update only has NoUuidOverlay left to
  // load.
  select(manager, {"DrawOverlay", "NoUuidOverlay"});
  manager.updateAutoLoad({});
  EXPECT_EQ(countEvents("NoUuidOverlay:setConfig:{\"later\":true}"), 1u);
}

TEST_F(RuntimeTest, SchemasComeFromTheInstanceOrAThrowAwayOne) {
  PluginRuntimeManager manager(logger_);
  select(manager, {"DrawOverlay", "NoUuidOverlay", "PrefixedOverlay"});

  // Selected but not loaded: one fresh instance, asked and dropped, with no other call.
  const auto schema = manager.getSchemaForClass("DrawOverlay");
  ASSERT_TRUE(schema);
  EXPECT_NE(schema->find("\"title\":\"DrawOverlay\""), std::string::npos);
  // The full event list shows that neither init nor enableDebug ran, so asking for a schema does
  // not start the plugin.
  EXPECT_EQ(render_test::events(),
            (std::vector<std::string>{"DrawOverlay:constructed", "DrawOverlay:getConfigList",
                                      "DrawOverlay:destroyed"}));
  // The prefixed lookup name is what the loader knows.
  EXPECT_TRUE(manager.getSchemaForClass("PrefixedOverlay"));
  // Catalogued but not selected: nothing.
  render_test::clearEvents();
  EXPECT_FALSE(manager.getSchemaForClass("AliasOverlay"));
  EXPECT_TRUE(render_test::events().empty());

  manager.updateAutoLoad({});
  render_test::clearEvents();
  EXPECT_TRUE(manager.getSchemaForClass("DrawOverlay"));
  // Once a plugin is loaded, its live instance answers, and no second one is constructed or
  // destroyed.
  EXPECT_EQ(render_test::events(), (std::vector<std::string>{"DrawOverlay:getConfigList"}));
  // An empty schema counts as none, even though the loaded plugin did answer.
  render_test::setOption("NoUuidOverlay.schema", "empty");
  EXPECT_FALSE(manager.getSchemaForClass("NoUuidOverlay"));
}

TEST_F(RuntimeTest, ConsumerDescriptorsFollowTheRenderOrderAndTheHeldToken) {
  PluginRuntimeManager manager(logger_);
  EXPECT_TRUE(manager.listConfiguredConsumerDescriptors().empty());
  select(manager, {"SlaveOverlay", "DrawOverlay", "AliasOverlay"});

  // Probed before loading; the cache keeps trimmed, distinct types only.
  const auto resolution = manager.resolveRequirementsForClass_("DrawOverlay");
  ASSERT_TRUE(resolution.resolved);
  ASSERT_EQ(resolution.specs.size(), 1u);
  EXPECT_EQ(resolution.specs[0].type, "detection.v1");
  // Before loading, the descriptors cover the selected classes in selection order and take their
  // requirements from the probe.
  const auto configured = manager.listConfiguredConsumerDescriptors();
  ASSERT_EQ(configured.size(), 3u);
  EXPECT_EQ(configured[1].pluginKey, "DrawOverlay");
  EXPECT_EQ(configured[1].requirements.size(), 1u);

  manager.updateAutoLoad({});
  const auto active = manager.listActivePlugins();
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0].pluginKey, "SlaveOverlay");
  // The need for the second picture is reported on the active entry itself, while the descriptor's
  // flag for the same type stays false.
  EXPECT_TRUE(active[0].requiresSlavePicture);
  ASSERT_EQ(active[0].consumer.requirements.size(), 1u);
  EXPECT_EQ(active[0].consumer.requirements[0].types[0].type, "picture_in_picture.v1");
  EXPECT_FALSE(active[0].consumer.requirements[0].types[0].flag);
  // Duplicates stay in the descriptor, blanks and empty types do not.
  EXPECT_FALSE(active[1].requiresSlavePicture);
  // Each requirement the plugin returned becomes its own entry with exactly one type in it.
  ASSERT_EQ(active[1].consumer.requirements.size(), 2u);
  for (const auto& requirement : active[1].consumer.requirements) {
    ASSERT_EQ(requirement.types.size(), 1u);
    EXPECT_EQ(requirement.types[0].type, "detection.v1");
  }
  // A plugin whose name is not its class stays keyed by the class it is held under.
  EXPECT_EQ(active[2].pluginKey, "AliasOverlay");
  EXPECT_EQ(active[2].consumer.pluginKey, "AliasOverlay");
  EXPECT_EQ(active[2].consumer.name, "RenamedOverlay");
  EXPECT_EQ(active[2].consumer.consumerName, "RenamedOverlay");

  const auto descriptors = manager.listActiveConsumerDescriptors();
  ASSERT_EQ(descriptors.size(), 3u);
  EXPECT_EQ(descriptors[2].pluginKey, "AliasOverlay");

  // One entry per key, aligned with the keys.
  const auto plugins =
      manager.pluginsForKeys({"DrawOverlay", " pkg/AliasOverlay", "Missing", "", "DrawOverlay"});
  // Five keys must give five results. An unknown or empty key yields null in its place, and a
  // repeated key yields the same instance again, so callers can match both lists by index.
  ASSERT_EQ(plugins.size(), 5u);
  EXPECT_EQ(plugins[0], active[1].instance);
  EXPECT_EQ(plugins[1], active[2].instance);
  EXPECT_EQ(plugins[2], nullptr);
  EXPECT_EQ(plugins[3], nullptr);
  EXPECT_EQ(plugins[4], active[1].instance);
}

TEST_F(RuntimeTest, AProbeThatThrowsIsNotCachedAndIsAskedAgain) {
  render_test::setOption("StdThrowOverlay.input_requirements", "throw");
  PluginRuntimeManager manager(logger_);
  select(manager, {"StdThrowOverlay"});
  // Each failed probe makes a fresh instance, so two questions give two constructions. A cached
  // failure would have left the count at 1.
  EXPECT_FALSE(manager.resolveRequirementsForClass_("StdThrowOverlay").resolved);
  EXPECT_FALSE(manager.resolveRequirementsForClass_("StdThrowOverlay").resolved);
  EXPECT_EQ(countEvents("StdThrowOverlay:constructed"), 2u);

  LogCapture capture;
  // The failed probe must not block the load, and the notice may appear only once over both
  // passes, or a frequent update would flood the log.
  manager.updateAutoLoad({});
  manager.updateAutoLoad({});
  const auto lines = LogCapture::taken();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& line) {
                  return line ==
                         "[PluginRuntimeManager] requirements unresolved for 'StdThrowOverlay'; "
                         "loading configured plugin anyway";
                }),
            1);
  EXPECT_EQ(manager.listActivePlugins().size(), 1u);
}

TEST_F(RuntimeTest, UnloadByUuidAndDebugFlag) {
  PluginRuntimeManager manager(logger_);
  select(manager, {"DrawOverlay", "AliasOverlay"});
  manager.updateAutoLoad({});
  const auto rows = manager.listRunning();
  ASSERT_EQ(rows.size(), 2u);
  // An unknown uuid and a blank one both unload nothing, and the caller learns it from the false
  // result.
  EXPECT_FALSE(manager.unloadByUuid("no-such-uuid"));
  EXPECT_FALSE(manager.unloadByUuid("   "));
  // Blanks and line breaks around the uuid are trimmed before it is compared.
  EXPECT_TRUE(manager.unloadByUuid("  " + rows[0].uuid + "\n"));
  EXPECT_EQ(order(manager), (std::vector<std::string>{"AliasOverlay"}));

  render_test::clearEvents();
  // A change of the flag goes straight to the plugins loaded now. The one just unloaded gets no
  // call, although its class is still selected.
  manager.setDebugEnabled(true);
  EXPECT_EQ(render_test::events(), (std::vector<std::string>{"AliasOverlay:enableDebug:1"}));
  EXPECT_TRUE(manager.isDebugEnabled());
}

}  // namespace
