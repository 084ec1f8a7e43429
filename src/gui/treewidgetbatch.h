#pragma once

#include <QHash>
#include <QHeaderView>
#include <QTreeWidget>
#include <QVector>

namespace VYC {

// Inserting a whole listing into a tree widget at once: while it lives the
// tree neither sorts nor sizes its columns to their contents, each of which
// would walk every row on every insert; both come back, once, when it ends.
// New items are made outside the tree and join it in one step per parent at
// commit, so the tree hears of one insertion per folder, not per item. It
// also finds children by name, new ones included, without walking the
// siblings each time. Lives on the stack of one insertion; GUI thread.
class TreeWidgetBatch
{
public:
    explicit TreeWidgetBatch(QTreeWidget *tree)
        : _tree(tree)
        , _sorting(tree->isSortingEnabled())
    {
        _tree->setSortingEnabled(false);
        QHeaderView *header = _tree->header();
        for (int i = 0; i < header->count(); ++i) {
            _modes.append(header->sectionResizeMode(i));
            if (_modes.last() == QHeaderView::ResizeToContents)
                header->setSectionResizeMode(i, QHeaderView::Interactive);
        }
    }

    ~TreeWidgetBatch()
    {
        commit();
        QHeaderView *header = _tree->header();
        for (int i = 0; i < _modes.size() && i < header->count(); ++i)
            header->setSectionResizeMode(i, _modes.at(i));
        _tree->setSortingEnabled(_sorting);
    }

    TreeWidgetBatch(const TreeWidgetBatch &) = delete;
    TreeWidgetBatch &operator=(const TreeWidgetBatch &) = delete;

    // The first child of parent whose column-0 text is name, or null.
    QTreeWidgetItem *child(QTreeWidgetItem *parent, const QString &name)
    {
        auto it = _children.find(parent);
        if (it == _children.end()) {
            QHash<QString, QTreeWidgetItem *> byName;
            QList<QTreeWidgetItem *> children;
            for (int i = 0; i < parent->childCount(); ++i)
                children.append(parent->child(i));
            children += _pending.value(parent);
            for (QTreeWidgetItem *c : qAsConst(children)) {
                if (!byName.contains(c->text(0)))
                    byName.insert(c->text(0), c);
            }
            it = _children.insert(parent, byName);
        }
        return it->value(name);
    }

    // Adds a child made without parent: at once below an item that is new
    // itself, at commit below one the tree shows.
    void add(QTreeWidgetItem *parent, QTreeWidgetItem *child)
    {
        if (parent->treeWidget()) {
            if (!_pending.contains(parent))
                _order.append(parent);
            _pending[parent].append(child);
        } else {
            parent->addChild(child);
        }
        auto it = _children.find(parent);
        if (it != _children.end() && !it->contains(child->text(0)))
            it->insert(child->text(0), child);
    }

    // The new items join the tree.
    void commit()
    {
        for (QTreeWidgetItem *parent : qAsConst(_order))
            parent->addChildren(_pending.value(parent));
        _order.clear();
        _pending.clear();
    }

private:
    QTreeWidget *_tree;
    bool _sorting;
    QVector<QHeaderView::ResizeMode> _modes;
    QHash<QTreeWidgetItem *, QHash<QString, QTreeWidgetItem *>> _children;
    QHash<QTreeWidgetItem *, QList<QTreeWidgetItem *>> _pending;
    QVector<QTreeWidgetItem *> _order;
};

} // namespace VYC
