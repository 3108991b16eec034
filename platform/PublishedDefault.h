#pragma once
// Defaults that a class declares for its published properties, as Q_CLASSINFO("default Name",
// "Value") beside the Q_PROPERTY: a property that holds its declared default is left out when the
// object is written (the configuration file, JSON outputs), so a property added later changes
// nothing for the objects that do not use it. An enumeration's default is named by its key.

#include <QByteArray>
#include <QMetaObject>
#include <QMetaProperty>
#include <QVariant>
#include <optional>

/// The declared default of the property Name, as written in the class information; none when
/// the class declares none.
std::optional<QByteArray> PublishedDefault(const QMetaObject &Meta, const char *Name);

/// True when Value, read from Prop, is the default Meta declares for it (an enumeration compared
/// by its key, anything else by its text); false when none is declared.
bool HoldsPublishedDefault(const QMetaObject &Meta, const QMetaProperty &Prop, const QVariant &Value);
