/*
 * Counts start-up calls so that only the first creates the engine and default session, and only
 * the last matching shut-down releases the engine.
 */
#include "components/component_globals.h"

#include "components/korvel_engine.h"
#include "components/korvel_session.h"

namespace korvel {

namespace {
int startupCount = 0;
TKORVELEngine* startupEngine = nullptr;
TKORVELSession* defaultSession = nullptr;
}  // namespace

void StartupComponents() {
  if (startupCount++ > 0) return;
  startupEngine = TKORVELEngine::Create();
  try {
    auto* session = new TKORVELSession(nullptr);
    SetDefaultSession(session);
    session->SetSessionName("Default");
  } catch (...) {
    TKORVELEngine::Release(startupEngine);
    startupEngine = nullptr;
    // Back to zero, so a later call runs the whole start-up again instead of returning early.
    startupCount = 0;
    throw;
  }
}

void ShutdownComponents() {
  // A shut-down without a start-up returns here, so the count never drops below zero.
  if (startupCount == 0 || --startupCount > 0) return;
  TKORVELEngine* engine = startupEngine;
  startupEngine = nullptr;
  TKORVELEngine::Release(engine);
}

TKORVELEngine* GetDefaultEngine() { return TKORVELEngine::Global(); }
TKORVELSession* GetDefaultSession() { return defaultSession; }
void SetDefaultSession(TKORVELSession* session) { defaultSession = session; }

}  // namespace korvel
