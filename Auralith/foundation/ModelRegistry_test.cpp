#include "Auralith/foundation/ModelRegistry.h"

#include <gtest/gtest.h>

#include "platform/log/CaptureSink.h"

namespace auralith {
namespace {

// An environment from a braced list of variables.
platform::Environment envOf(std::map<std::string, std::string> vars = {}) {
    return platform::Environment(std::move(vars));
}

class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setRedactPrivate(false); }
    void TearDown() override { platform::setRedactPrivate(true); }
    platform::ScopedLogCapture log_;
};

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
    const auto both = envOf({{"REGISTRY_URL", "http://a.test"}, {"MODEL_REGISTRY_URL", "http://b.test"}});
    EXPECT_EQ(ModelRegistry(both).baseURL(), "http://a.test");
    EXPECT_EQ(ModelRegistry(envOf({{"MODEL_REGISTRY_URL", "http://b.test"}})).baseURL(), "http://b.test");
    EXPECT_EQ(ModelRegistry(envOf()).baseURL(), ModelRegistry::kDefaultBaseURL);
    // Set means set: an empty value is used as it is.
    EXPECT_EQ(ModelRegistry(envOf({{"REGISTRY_URL", ""}, {"MODEL_REGISTRY_URL", "http://b.test"}})).baseURL(),
              "");

    ModelRegistry overridden(both);
    overridden.setBaseURL("http://override.test");
    EXPECT_EQ(overridden.baseURL(), "http://override.test");
    EXPECT_EQ(overridden.resolveModel("Corvexa/x", "a.json")->absoluteString(),
              "http://override.test/Corvexa/x/resolve/main/a.json");
}

TEST_F(ModelRegistryTest, AddressesAreBuiltVerbatim) {
    const ModelRegistry registry(envOf({{"REGISTRY_URL", "http://hub.test"}}));
    EXPECT_EQ(registry.resolveModel("Corvexa/kokoro-82m-coreml", "ANE/vocab.json")->absoluteString(),
              "http://hub.test/Corvexa/kokoro-82m-coreml/resolve/main/ANE/vocab.json");
    EXPECT_EQ(registry.resolveModelAt("o/r", "1939ad2a8e416c0acfeecc08a694d14ef25f2231", "onnx/m.onnx")->absoluteString(),
              "http://hub.test/o/r/resolve/1939ad2a8e416c0acfeecc08a694d14ef25f2231/onnx/m.onnx");
    EXPECT_EQ(registry.apiModels("Corvexa/kokoro-82m-coreml", "tree/main/ANE")->absoluteString(),
              "http://hub.test/api/models/Corvexa/kokoro-82m-coreml/tree/main/ANE");
    EXPECT_EQ(registry.apiModels("Corvexa/r", "")->absoluteString(), "http://hub.test/api/models/Corvexa/r/");
    EXPECT_EQ(registry.apiDatasets("Corvexa/d", "tree/main")->absoluteString(),
              "http://hub.test/api/datasets/Corvexa/d/tree/main");
    EXPECT_EQ(registry.resolveDataset("Corvexa/d", "f.bin")->absoluteString(),
              "http://hub.test/datasets/Corvexa/d/resolve/main/f.bin");
    EXPECT_EQ(registry.resolveDatasetBase("Corvexa/d"), "http://hub.test/datasets/Corvexa/d/resolve/main");

    // A trailing slash on the base is not normalised away.
    const ModelRegistry slash(envOf({{"REGISTRY_URL", "http://hub.test/"}}));
    EXPECT_EQ(slash.apiModels("Corvexa/r", "tree/main")->absoluteString(),
              "http://hub.test//api/models/Corvexa/r/tree/main");
    EXPECT_EQ(slash.resolveModel("Corvexa/r", "f")->absoluteString(), "http://hub.test//Corvexa/r/resolve/main/f");
}

TEST_F(ModelRegistryTest, AnAddressThatIsNoURLFailsWithItsText) {
    const ModelRegistry empty(envOf({{"REGISTRY_URL", ""}}));
    auto url = empty.apiModels("Corvexa/r", "tree/main");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().domain, ModelRegistryError::kDomain);
    EXPECT_EQ(url.error().code, ModelRegistryError::invalidURL);
    EXPECT_EQ(url.error().description, "Invalid URL construction: /api/models/Corvexa/r/tree/main");

    const ModelRegistry hub(envOf({{"REGISTRY_URL", "http://hub.test"}}));
    auto spaced = hub.resolveModel("Corvexa/r", "a b.json");  // the caller encodes, not the builder
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().description, "Invalid URL construction: http://hub.test/Corvexa/r/resolve/main/a b.json");
}

TEST_F(ModelRegistryTest, Proxies) {
    struct Case {
        const char* value;
        std::optional<ProxyEndpoint> expected;
    };
    const Case cases[] = {
        {"http://proxy.test:3128", ProxyEndpoint{"proxy.test", 3128}},
        {"socks5://10.0.0.1:1080", ProxyEndpoint{"10.0.0.1", 1080}},  // the proxy's own scheme is not examined
        {"http://proxy.test", std::nullopt},                          // no port
        {"proxy.test", std::nullopt},                                 // a bare host name
        {"proxy.test:3128", std::nullopt},                            // parses as a scheme, no host
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        log_->clear();
        const auto config = ModelRegistry(envOf({{"https_proxy", c.value}})).proxyConfiguration();
        if (c.expected) {
            ASSERT_TRUE(config);
            EXPECT_EQ(config->https, c.expected);
            EXPECT_FALSE(config->http);
            EXPECT_TRUE(log_->contains(fmt::format("Configured HTTPS proxy: {}:{}", c.expected->host,
                                                   c.expected->port)));
        } else {
            EXPECT_FALSE(config);
            EXPECT_TRUE(log_->contains(std::string("Invalid HTTPS proxy URL: ") + c.value)) << log_->messages().size();
        }
    }

    const auto both = ModelRegistry(envOf({{"https_proxy", "http://s.test:1"}, {"http_proxy", "http://p.test:2"}}))
                          .proxyConfiguration();
    ASSERT_TRUE(both);
    EXPECT_EQ(both->https, (ProxyEndpoint{"s.test", 1}));
    EXPECT_EQ(both->http, (ProxyEndpoint{"p.test", 2}));
    EXPECT_EQ(both->clientConfig().httpsProxy, "http://s.test:1");
    EXPECT_EQ(both->clientConfig().httpProxy, "http://p.test:2");

    // One bad value leaves the other scheme configured; upper-case names are not read.
    const auto one = ModelRegistry(envOf({{"https_proxy", "http://s.test"}, {"http_proxy", "http://p.test:2"},
                                                {"HTTPS_PROXY", "http://x.test:9"}}))
                         .proxyConfiguration();
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->https);
    EXPECT_EQ(one->http, (ProxyEndpoint{"p.test", 2}));
    EXPECT_FALSE(ModelRegistry(envOf({{"HTTP_PROXY", "http://x.test:9"}})).proxyConfiguration());

    const auto v6 = ModelRegistry(envOf({{"http_proxy", "http://[::1]:8080"}})).proxyConfiguration();
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->clientConfig().httpProxy, "http://[::1]:8080");
}

TEST_F(ModelRegistryTest, ProxyCredentialsNeverReachTheLog) {
    ModelRegistry(envOf({{"https_proxy", "http://alice:s3cret@proxy.test"},
                               {"http_proxy", "alice:s3cret@proxy.test"}}))
        .proxyConfiguration();
    EXPECT_TRUE(log_->contains("Invalid HTTPS proxy URL: http://***@proxy.test", platform::LogLevel::error));
    EXPECT_TRUE(log_->contains("Invalid HTTP proxy URL: ***@proxy.test"));

    ModelRegistry(envOf({{"https_proxy", "http://alice:s3cret@proxy.test:3128"}})).proxyConfiguration();
    EXPECT_TRUE(log_->contains("Configured HTTPS proxy: proxy.test:3128"));
    for (const auto& line : log_->messages()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("alice"), std::string::npos) << line;
    }
    EXPECT_EQ(redactProxyCredentials("http://u:p/a@b@host:1/x"), "http://***@host:1/x");
    EXPECT_EQ(redactProxyCredentials("http://proxy.test"), "http://proxy.test");
}

TEST_F(ModelRegistryTest, LogsUnderTheDefaultSubsystemOfItsFirstMessage) {
    const auto original = AppLogger::defaultSubsystem();
    ModelRegistry registry(envOf({{"http_proxy", "http://p.test"}}));
    // The registry's logger is made on its first message, not with the registry.
    AppLogger::setDefaultSubsystem("com.example.later");
    registry.proxyConfiguration();
    AppLogger::setDefaultSubsystem("com.example.after");
    registry.proxyConfiguration();
    AppLogger::setDefaultSubsystem(original);
    const auto lines = log_->linesOfCategory("ModelRegistry");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].subsystem, "com.example.later");
    EXPECT_EQ(lines[1].subsystem, "com.example.later");
}

}  // namespace
}  // namespace auralith
