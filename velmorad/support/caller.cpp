/*
 * Keeps one Check per thread in a thread-local; WaitScope swaps it in and restores the previous
 * one, so scopes nest.
 */
#include "velmorad/support/caller.hpp"

#include <utility>

namespace velmorad::caller {
namespace {

thread_local Check current;

}  // namespace

WaitScope::WaitScope(Check check) : previous_(std::exchange(current, std::move(check))) {}

WaitScope::~WaitScope() { current = std::move(previous_); }

bool Waiting() { return !current || current(); }

}  // namespace velmorad::caller
