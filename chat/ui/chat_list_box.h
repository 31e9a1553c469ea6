#pragma once
// A list written as a scrolling text log, line by line and character by
// character: a piece of text without a line end leaves the last line open for
// the next piece. In typing mode it takes the user's keystrokes, echoes them
// and hands each one to its owner as WM_CHAT_CHAR (posted).
#include <QListWidget>
#include <functional>
#include <string>

class CChatListBox : public QListWidget {
  public:
    using PostChar = std::function<void(unsigned character)>;

    explicit CChatListBox(QWidget* parent = nullptr);

    // Takes the owner's side: typed characters are posted through post_char,
    // and the Enter key goes to on_enter (the dialog's hidden default button).
    void Attach(PostChar post_char, std::function<void()> on_enter);
    void Reset();
    // Each byte is one character (Latin-1).
    void AppendText(const char* text);
    void AppendText(const std::string& text) { AppendText(text.c_str()); }
    void AppendWideText(const wchar_t* text);
    void EnableTyping(bool on) { typing_ = on; }
    // Asked before each typed character; while it answers false, keystrokes
    // are dropped as with typing off.
    void SetTypingGate(std::function<bool()> gate) { gate_ = std::move(gate); }
    void Backspace();
    void OnChar(unsigned character);

    // For the tests: the lines and the open flag.
    QStringList Lines() const;
    bool LastLineOpen() const { return last_line_open_; }

    static constexpr int kMaxLines = 200;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    bool last_line_open_ = false;
    bool typing_ = false;
    PostChar post_char_;
    std::function<bool()> gate_;
    std::function<void()> on_enter_;
};
