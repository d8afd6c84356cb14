#include "orvane/plugin.h"

// Out of line so that the module exports the class's members and its
// type information for hosts.
IProcessor::IProcessor() = default;
IProcessor::IProcessor(const IProcessor&) = default;
IProcessor& IProcessor::operator=(const IProcessor&) = default;
IProcessor::~IProcessor() = default;
