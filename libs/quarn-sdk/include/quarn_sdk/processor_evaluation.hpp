#pragma once
// A processor pack's legal evaluation, as its manifest carries it: the shared record of the
// processing contract.
#include "quarn_contract/processor_evaluation.hpp"

namespace quarn_sdk::processor_evaluation {

using quarn_contract::processor_evaluation::EvaluationDistribution;
using quarn_contract::processor_evaluation::EvaluationStatus;
using quarn_contract::processor_evaluation::ProcessorEvaluationV1;

} // namespace quarn_sdk::processor_evaluation
