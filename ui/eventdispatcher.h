// The event dispatcher of the GUI thread.
#pragma once

// Chooses Qt's own event dispatcher for the application object constructed
// while this lives, instead of GLib's. Every record the worker hands over is
// one posted event, and under GLib's dispatcher the timers wait at idle
// priority while posted events keep coming: the window's paint and ageing
// timers then starve for as long as a table of thousands of records flows,
// and each hand-over costs about a third more. Qt's own dispatcher serves the
// timers in every pass of the loop. A choice the user made in the
// environment (QT_NO_GLIB) stands; the variable is taken back afterwards, so
// programs started later see the environment as it was.
class QtEventDispatcherChoice {
public:
    QtEventDispatcherChoice();
    ~QtEventDispatcherChoice();
    QtEventDispatcherChoice(const QtEventDispatcherChoice&) = delete;
    QtEventDispatcherChoice& operator=(const QtEventDispatcherChoice&) = delete;

private:
    bool m_bSet = false;
};
