/*
 * The export's text as tests/support/metrics.prom gives it, which the
 * Python tests read too: each metric's HELP and TYPE lines, and the
 * reasons of a metric of failures in their order.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

/* NAME's HELP and TYPE lines, each with its line end. */
std::string metric_header(const std::string &name);
/* The reasons that NAME's lines name, in the order that the export writes them. */
std::vector<std::string> metric_reasons(const std::string &name);
/*
 * The export's whole text in the Prometheus format for a version read
 * (LABEL, as it must appear), or, without one, for the failure REASON.
 */
std::string metrics(const std::optional<std::string> &label, const std::string &reason = "");
