#pragma once

// The style sheets that the window sets on its widgets over those of its form.
namespace WindowStyle {

// Light text for the window's black grounds, and for its own dialogs and menus.
inline constexpr char LightTextStyleSheet[] = "color: white;";

inline constexpr char PaneStyleSheet[] = R"(QListWidget {
    background-color: rgb(243, 243, 243);
    font: 600 11pt "Noto Sans";
    color: rgb(0, 0, 0);
}
QListWidget::item {
    padding: 1px;
}
QListWidget::item:selected {
    background-color: rgb(0, 12, 177);
    color: white;
}
QListWidget::item:hover {
    background-color: rgb(0, 12, 177);
    color: white;
})";

inline constexpr char MainButtonStyleSheet[] = R"(QPushButton {
    border-radius: 6px;
    background-color: rgb(0, 12, 177);
    color: white;
    padding: 5px 5px;
    font-weight: bold;
}
QPushButton:hover {
    background-color: rgb(20, 40, 200);
}
QPushButton:pressed {
    background-color: rgb(10, 20, 120);
})";

inline constexpr char SaveButtonStyleSheet[] = R"(QPushButton {
    border-radius: 4px;
    background-color: rgb(0, 12, 177);
    color: white;
    padding: 2px 2px;
}
QPushButton:hover {
    background-color: rgb(20, 40, 200);
}
QPushButton:pressed {
    background-color: rgb(10, 20, 120);
})";

inline constexpr char ClearButtonStyleSheet[] = R"(QPushButton {
    border-radius: 4px;
    background-color: rgb(153, 0, 0);
    color: white;
    padding: 2px 2px;
}
QPushButton:hover {
    background-color: rgb(252, 3, 3);
}
QPushButton:pressed {
    background-color: rgb(82, 2, 2);
})";

} // namespace WindowStyle
