// The service's numbers in the Prometheus text format, read back by the format's own rules.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "site_metrics.h"
#include "prometheus_text.h"

// Each count call adds to a total kept per label. The two sends to СЕВЕР become one message count
// of 2 and 4096 + 100 = 4196 bytes. The receipt states 4, 6 and 6 come out as delivered 1 and read
// 2.
TEST(SiteMetrics, CountersAndGaugesComeOutInTheTextFormatWithEveryFamilyDescribed) {
    SiteMetrics m;
    m.countSent("СЕВЕР", 4096);
    m.countSent("СЕВЕР", 100);
    // The object name holds a quote and a backslash. In the expected key the quote appears as \"
    // and the backslash as \\, so label values must be escaped.
    m.countReceived("Юг \"2\"\\x", 10);
    m.countReceipt(4);
    m.countReceipt(6);
    m.countReceipt(6);
    m.countConnect("СЕВЕР");
    m.countCrcError();
    m.countResumed();
    // text takes queue rows (object, file count, oldest age in seconds) and the number of links
    // up. ЮГ has an empty queue but still gets samples of 0, not a missing family.
    const std::string text = m.text({{"СЕВЕР", 3, 12.5}, {"ЮГ", 0, 0}}, 2);

    std::map<std::string, double> samples;
    std::string error;
    // The checker fills samples keyed by metric name plus label text, and explains a refusal in
    // error. The whole text is printed so a failure can be read.
    ASSERT_TRUE(parsePrometheusText(text, samples, error)) << error << "\n" << text;
    const std::map<std::string, double> expected{
        {"sitenet_messages_sent_total{object=\"СЕВЕР\"}", 2},
        {"sitenet_sent_bytes_total{object=\"СЕВЕР\"}", 4196},
        {"sitenet_messages_received_total{object=\"Юг \\\"2\\\"\\\\x\"}", 1},
        {"sitenet_received_bytes_total{object=\"Юг \\\"2\\\"\\\\x\"}", 10},
        {"sitenet_receipts_received_total{state=\"delivered\"}", 1},
        {"sitenet_receipts_received_total{state=\"read\"}", 2},
        {"sitenet_link_connects_total{object=\"СЕВЕР\"}", 1},
        {"sitenet_crc_errors_total", 1},
        {"sitenet_resumed_transfers_total", 1},
        {"sitenet_queue_files{object=\"СЕВЕР\"}", 3},
        {"sitenet_queue_oldest_age_seconds{object=\"СЕВЕР\"}", 12.5},
        {"sitenet_queue_files{object=\"ЮГ\"}", 0},
        {"sitenet_queue_oldest_age_seconds{object=\"ЮГ\"}", 0},
        {"sitenet_links_up", 2},
    };
    // Comparing whole maps catches an extra sample as well as a missing or wrong one.
    EXPECT_EQ(samples, expected) << text;
}

// The checker itself refuses what the format forbids, so a passing text means something.
TEST(SiteMetrics, TheTextCheckerRefusesWhatTheFormatForbids) {
    // Each case breaks exactly one rule of the format, and why is printed if the checker lets it
    // through.
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"sitenet_x_total 1\n", "no TYPE before the sample"},
        {"# TYPE sitenet_x counter\nsitenet_x 1\n", "a counter without _total"},
        {"# TYPE sitenet_x_total counter\nsitenet_x_total{object=\"a} 1\n", "an open label value"},
        {"# TYPE sitenet_x_total counter\nsitenet_x_total one\n", "not a number"},
        {"# TYPE sitenet_x_total counter\nsitenet_x_total 1\nsitenet_x_total 2\n", "a sample twice"},
        {"# TYPE sitenet_x_total counter\nsitenet_x_total 1", "no final newline"},
        {"# TYPE sitenet_x gauge\n# TYPE sitenet_x gauge\nsitenet_x 1\n", "a family described twice"},
    };
    for (const auto& c : cases) {
        std::map<std::string, double> samples;
        std::string error;
        // samples and error are fresh for each case, so nothing from one case affects the next.
        EXPECT_FALSE(parsePrometheusText(c.text, samples, error)) << c.why;
    }
}
