#pragma once

#include <QList>
#include <QObject>

// Stands in for the application when a test runs the account setup wizard:
// records each result the wizard ends with, in order. Lives on the main
// thread; pass it with SLOT(done(int)) as the wizard's receiver.
namespace VYC {

class WizardResults : public QObject
{
    Q_OBJECT
public:
    QList<int> results;
public slots:
    void done(int result) { results.append(result); }
};

} // namespace VYC
