#pragma once

// The component layer's start-up and shut-down, explicit calls of the
// program (nothing runs before main): start-up creates the global engine
// component and the global session "Default"; shut-down releases the
// engine, whose last release deactivates and frees every session. Both are
// counted, so nested pairs do the work once.

namespace korvel {

class TKORVELEngine;
class TKORVELSession;

void StartupComponents();
void ShutdownComponents();

// The global engine component; nullptr before start-up.
TKORVELEngine* GetDefaultEngine();
// The global session component; nullptr before start-up and once freed.
TKORVELSession* GetDefaultSession();

// The session component sets and clears the global one.
void SetDefaultSession(TKORVELSession* session);

}  // namespace korvel
