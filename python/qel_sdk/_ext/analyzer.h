// The analysis classes: AnalysisResult (one result), Collector and Analyzer (the two halves of
// one pair), FileAnalyzer (a pair for whole buffers) and the analyzer_pair function.
#pragma once

#include "binding.h"

namespace qel::py {

// Defines analyzer_pair, AnalysisResult, Collector, Analyzer and FileAnalyzer on `m`.
void bind_analyzer(nb::module_& m);

}  // namespace qel::py
