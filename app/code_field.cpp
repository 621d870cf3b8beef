// SPDX-License-Identifier: MIT
#include "app/code_field.h"

#include "engine/engine.h"
#include <QtCore/QCoreApplication>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolButton>

// Builds one row of label, edit and two buttons, in which the edit takes the spare width. The
// edit's text is what the methods share: code() hands it out as typed, problem() judges it in the
// engine's normalized form, and fill_new_code() replaces it. As code() checks nothing, a caller
// asks problem() before using it.
CodeField::CodeField(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("codeField"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    label = new QLabel(tr("Code"), this);
    label->setObjectName(QStringLiteral("lblCode"));
    edit = new QLineEdit(this);
    edit->setObjectName(QStringLiteral("linCode"));
    edit->setEchoMode(QLineEdit::Password);
    edit->setMinimumWidth(60);
    edit->setToolTip(tr("Only a peer with the same code can join, and the transfer is "
                        "encrypted. Empty: any peer, unencrypted. Case, spaces and dashes do "
                        "not count. Never saved."));
    label->setBuddy(edit);

    show_button = new QToolButton(this);
    show_button->setObjectName(QStringLiteral("btnShowCode"));
    show_button->setText(tr("Show"));
    show_button->setCheckable(true);
    show_button->setToolTip(tr("Show the code as it is typed"));
    connect(show_button, &QToolButton::toggled, this, [this](bool shown) {
        edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });

    new_button = new QToolButton(this);
    new_button->setText(tr("New code"));
    new_button->setObjectName(QStringLiteral("btnNewCode"));
    new_button->setToolTip(tr("Fill in a fresh random code to give the peer"));
    connect(new_button, &QToolButton::clicked, this, &CodeField::fill_new_code);

    layout->addWidget(label);
    layout->addWidget(edit, 1);
    layout->addWidget(show_button);
    layout->addWidget(new_button);
}

QString CodeField::code() const {
    return edit->text();
}

// The length that counts is the one after normalizing, so characters the engine drops do not help.
// Only a truly empty field means no code; a text that shrinks below SHORTEST_CODE is refused.
QString CodeField::problem() const {
    const QString code = edit->text();
    if (code.isEmpty() ||
        engine::normalize_code(code.toUtf8().toStdString()).size() >= engine::SHORTEST_CODE)
        return QString();
    return QCoreApplication::translate("ferrik", "The code is too easy to guess: it needs at least "
                                                 "%1 letters and digits. New code fills in a "
                                                 "fresh one.")
        .arg(int(engine::SHORTEST_CODE));
}

// The Show button stays usable, so the code can still be read out while a transfer runs.
void CodeField::set_editable(bool editable) {
    edit->setEnabled(editable);
    new_button->setEnabled(editable);
}

void CodeField::fill_new_code() {
    const std::string code = engine::new_code();
    // Without a new code the field keeps what was typed.
    if (code.empty())
        return;
    edit->setText(QString::fromStdString(code));
    // Checking the button emits toggled, whose handler makes the text readable; if it was checked
    // already, the text is readable as it is.
    show_button->setChecked(true);
    edit->setFocus();
    edit->selectAll();
}
