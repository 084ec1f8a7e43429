#pragma once

#include <QAbstractListModel>
#include <QSettings>
#include <QVariantList>
#include <QVector>

#include "emoji.h"

namespace VYC {

// The nine tabs of the emoji picker, "history" first, from the process-wide
// category list. Holds no data of its own.
class EmojiCategoriesModel : public QAbstractListModel
{
public:
    enum Roles {
        EmojiRole = 0,
        LabelRole = 1,
    };

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

// What the emoji picker shows: the categories, the list of the category on
// show, the eight constant lists and the user's recently used emoji. The
// history lives only in the default settings store under "Editor/emojis",
// newest first, each characters string once, and is read afresh on every
// access, so several pickers share it. One per picker, on the GUI thread.
class EmojiModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList model READ model NOTIFY modelChanged)
    Q_PROPERTY(QAbstractListModel *emojiCategoriesModel READ emojiCategoriesModel CONSTANT)
    Q_PROPERTY(QVariantList history READ history NOTIFY historyChanged)
    Q_PROPERTY(QVariantList people READ people CONSTANT)
    Q_PROPERTY(QVariantList nature READ nature CONSTANT)
    Q_PROPERTY(QVariantList food READ food CONSTANT)
    Q_PROPERTY(QVariantList activity READ activity CONSTANT)
    Q_PROPERTY(QVariantList travel READ travel CONSTANT)
    Q_PROPERTY(QVariantList objects READ objects CONSTANT)
    Q_PROPERTY(QVariantList symbols READ symbols CONSTANT)
    Q_PROPERTY(QVariantList flags READ flags CONSTANT)

public:
    explicit EmojiModel(QObject *parent = nullptr);
    ~EmojiModel() override;

    Q_INVOKABLE QVariantList history() const;
    Q_INVOKABLE void setCategory(const QString &category);
    Q_INVOKABLE void emojiUsed(const QVariant &modelData);

    QVariantList model() const;
    QAbstractListModel *emojiCategoriesModel();
    // Shared copies of the constant lists.
    QVariantList people() const;
    QVariantList nature() const;
    QVariantList food() const;
    QVariantList activity() const;
    QVariantList travel() const;
    QVariantList objects() const;
    QVariantList symbols() const;
    QVariantList flags() const;

    // The process-wide constant data, built once at start-up.
    static const QVector<EmojiCategory> &categories();
    // The list of one category by its label; empty for "history" and for a
    // label that names no list.
    static QVariantList list(const QString &category);

signals:
    void historyChanged();
    void modelChanged();

private:
    QSettings _settings;
    QString _category = QStringLiteral("history");
    EmojiCategoriesModel _emojiCategoriesModel;
};

} // namespace VYC
