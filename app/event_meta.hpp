// agent::Event as a Qt meta-type, so it can travel in queued signals. Every
// app header that names it in a signal or slot includes this one, so the
// declaration always comes before moc's first use.
#pragma once

#include <QMetaType>

#include "agent/events.hpp"

Q_DECLARE_METATYPE(kelvarin::agent::Event)
Q_DECLARE_METATYPE(kelvarin::util::Fault)
