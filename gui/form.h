#pragma once

// TForm: a top-level window and the framework component that owns the
// window's components. Its controls sit in the client area; the tab chain
// follows their TabOrder.
//
// Invariants (CheckInvariants):
//  1. Every control in the form's list names the form as its parent and its
//     widget is a child of the form's window.
//  2. The list holds a control once.

#include <string>
#include <vector>

#include "gui/controls.h"

namespace korvel {

class TForm : public TComponent {
 public:
  explicit TForm(TComponent* owner);
  ~TForm() override;

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  int ClientWidth() const;
  int ClientHeight() const;
  void SetClientSize(int width, int height);
  // Font of the form's controls: family and height in pixels.
  void SetFont(const std::string& family, int pixelHeight);

  void Show();
  void Close();
  bool Visible() const;

  // Runs OnCreate as a handler: an error is shown and the form stays.
  void DoCreate();
  TNotifyEvent OnCreate;

  // Renders the window into an image file (PNG by the name's extension).
  [[nodiscard]] bool SaveImage(const std::string& path) const;

  QWidget* Window() const { return window_; }
  const std::vector<TControl*>& Controls() const { return controls_; }

  void CheckInvariants() const;

 private:
  friend class TControl;
  void AddControl(TControl* control);
  void RemoveControl(TControl* control);
  void UpdateTabChain();

  QWidget* window_;
  std::string caption_;
  std::vector<TControl*> controls_;
};

}  // namespace korvel
