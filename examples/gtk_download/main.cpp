// A download window in GTK 4: a URL, Start/Stop, a progress bar, a status line fed by the
// component's progress events, and the response headers. The component's messages are one more
// source of GLib's main loop, on MessageFd().
//   gtk_download [URL]
//   gtk_download --auto SHOT.png URL    starts at once; at the end saves the window as SHOT.png,
//                                       prints the progress, the status line and how often the
//                                       loop handled the component's messages, and quits
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <ostrel/uOstrel.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Rounds = 0;   // how often the loop came round to the component's messages

struct TWindow {
    GtkWidget* Window = nullptr;
    GtkWidget* Url = nullptr;
    GtkWidget* Button = nullptr;
    GtkWidget* Progress = nullptr;
    GtkWidget* Status = nullptr;
    GtkWidget* Headers = nullptr;
    TOstrel* Http = nullptr;
    GMainLoop* Loop = nullptr;
    bool Running = false;
    bool Stopping = false;       // Stop was pressed: the run's 997 is the stop's, not a challenge's
    bool HeadersShown = false;
    uint64_t Length = 0;         // Content-Length, 0 when the response has none
    const char* Shot = nullptr;  // --auto: where the window goes at the end
};

std::string Mib(uint64_t ABytes) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.1f MiB", static_cast<double>(ABytes) / (1 << 20));
    return Text;
}

void SetStatus(TWindow& W, const std::string& AText) { gtk_label_set_text(GTK_LABEL(W.Status), AText.c_str()); }

void ShowHeaders(TWindow& W) {
    if (W.HeadersShown) return;
    W.HeadersShown = true;
    const std::string Text = W.Http->ResponseHeaders()->Text();
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(W.Headers)), Text.c_str(), -1);
    W.Length = std::strtoull(W.Http->ResponseHeader("Content-Length").c_str(), nullptr, 10);
}

// The window as the user sees it, rendered by GTK itself into a PNG.
bool SaveWindow(GtkWidget* AWindow, const char* APath) {
    const int Width = gtk_widget_get_width(AWindow), Height = gtk_widget_get_height(AWindow);
    GdkPaintable* Paintable = gtk_widget_paintable_new(AWindow);
    GtkSnapshot* Snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(Paintable, Snapshot, Width, Height);
    GskRenderNode* Node = gtk_snapshot_free_to_node(Snapshot);
    bool Saved = false;
    if (Node) {
        GskRenderer* Renderer = gtk_native_get_renderer(GTK_NATIVE(AWindow));
        const graphene_rect_t Area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(Width), static_cast<float>(Height));
        GdkTexture* Texture = gsk_renderer_render_texture(Renderer, Node, &Area);
        Saved = gdk_texture_save_to_png(Texture, APath);
        g_object_unref(Texture);
        gsk_render_node_unref(Node);
    }
    g_object_unref(Paintable);
    return Saved;
}

void Finished(TWindow& W, const std::string& AStatus) {
    W.Running = W.Stopping = false;
    gtk_button_set_label(GTK_BUTTON(W.Button), "Start");
    SetStatus(W, AStatus);
    if (!W.Shot) return;
    // The window is saved once it has been painted in its final state: the next frame after this.
    g_signal_connect_swapped(gtk_widget_get_frame_clock(W.Window), "after-paint", G_CALLBACK(+[](TWindow* AW) {
        g_signal_handlers_disconnect_by_data(gtk_widget_get_frame_clock(AW->Window), AW);
        const double Percent = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(AW->Progress)) * 100;
        if (!SaveWindow(AW->Window, AW->Shot)) std::fprintf(stderr, "gtk_download: cannot save %s\n", AW->Shot);
        std::printf("progress %.0f%%\nstatus %s\nrounds %d\n", std::floor(Percent), gtk_label_get_text(GTK_LABEL(AW->Status)),
                    Rounds);
        std::fflush(stdout);
        g_main_loop_quit(AW->Loop);
    }), &W);
    gtk_widget_queue_draw(W.Window);
}

void StartOrStop(TWindow& W) {
    if (W.Running) {
        W.Stopping = true;
        W.Http->Stop();
        // Before the response nothing more fires; while the body is read OnRequestComplete follows.
        if (!W.HeadersShown) Finished(W, "Stopped before the response");
        return;
    }
    W.Running = true;
    W.HeadersShown = false;
    W.Length = 0;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(W.Progress), 0);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(W.Headers)), "", -1);
    gtk_button_set_label(GTK_BUTTON(W.Button), "Stop");
    SetStatus(W, "Starting");
    W.Http->SetURL(gtk_editable_get_text(GTK_EDITABLE(W.Url)));
    W.Http->Start();   // a URL it cannot use fires OnError from here
}

void Connect(TWindow& W) {
    TOstrel& Http = *W.Http;
    Http.SetRaiseExceptions(false);
    Http.SetDefaultUi(false);   // no terminal prompt behind a window: a challenge is given up
    Http.SetOnResolvingName([&W](vcl::TObject*) { SetStatus(W, "Resolving the name"); });
    Http.SetOnConnectingToServer([&W](vcl::TObject*) { SetStatus(W, "Connecting to " + W.Http->ServerAddress()); });
    Http.SetOnConnectedToServer([&W](vcl::TObject*) { SetStatus(W, "Connected to " + W.Http->ServerAddress()); });
    Http.SetOnSendingRequest([&W](vcl::TObject*) { SetStatus(W, "Sending the request"); });
    Http.SetOnRequestSent([&W](vcl::TObject*) { SetStatus(W, "Request sent, waiting for the response"); });
    Http.SetOnRedirect([&W](vcl::TObject*) { SetStatus(W, "Redirected to " + W.Http->RedirectURL()); });
    Http.SetOnDataAvailable([&W](vcl::TObject*) {
        ShowHeaders(W);
        const uint64_t Read = W.Http->TotalRead();
        W.Http->ResponseStream()->Clear();   // the window only counts the body: memory stays at one chunk
        if (W.Length > 0) {
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(W.Progress), static_cast<double>(Read) / W.Length);
            SetStatus(W, "Receiving: " + Mib(Read) + " of " + Mib(W.Length));
        } else {
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(W.Progress));
            SetStatus(W, "Receiving: " + Mib(Read));
        }
    });
    Http.SetOnError([&W](vcl::TObject*) {
        // A failed send ends the run here; a failure mid-body is followed by OnRequestComplete.
        Finished(W, "Failed: " + std::to_string(W.Http->LastError()) + " " + W.Http->LastErrorText());
    });
    Http.SetOnRequestComplete([&W](vcl::TObject*) {
        const uint32_t Error = W.Http->LastError();
        if (Error == 997 && !W.Stopping) return;   // a challenge answered: the resend's end follows
        if (!W.Running) return;                    // OnError has told already
        ShowHeaders(W);
        if (W.Stopping) Finished(W, "Stopped after " + Mib(W.Http->TotalRead()));
        else Finished(W, "Request completed: " + std::to_string(W.Http->StatusCode()) + ", " +
                             std::to_string(W.Http->TotalRead()) + " bytes");
    });
}

GtkWidget* BuildWindow(TWindow& W, const char* AUrl) {
    W.Window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(W.Window), "Ostrel download");
    gtk_window_set_default_size(GTK_WINDOW(W.Window), 560, 380);
    GtkWidget* Box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_margin_start(Box, 12);
    gtk_widget_set_margin_end(Box, 12);
    gtk_widget_set_margin_top(Box, 12);
    gtk_widget_set_margin_bottom(Box, 12);
    GtkWidget* Row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    W.Url = gtk_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(W.Url), AUrl);
    gtk_widget_set_hexpand(W.Url, true);
    W.Button = gtk_button_new_with_label("Start");
    gtk_box_append(GTK_BOX(Row), W.Url);
    gtk_box_append(GTK_BOX(Row), W.Button);
    W.Progress = gtk_progress_bar_new();
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(W.Progress), true);
    W.Status = gtk_label_new("Ready");
    gtk_label_set_xalign(GTK_LABEL(W.Status), 0);
    W.Headers = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(W.Headers), false);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(W.Headers), true);
    GtkWidget* Scroll = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(Scroll), W.Headers);
    gtk_widget_set_vexpand(Scroll, true);
    for (GtkWidget* Child : {Row, W.Progress, W.Status, Scroll}) gtk_box_append(GTK_BOX(Box), Child);
    gtk_window_set_child(GTK_WINDOW(W.Window), Box);
    g_signal_connect_swapped(W.Button, "clicked", G_CALLBACK(+[](TWindow* AW) { StartOrStop(*AW); }), &W);
    g_signal_connect_swapped(W.Url, "activate", G_CALLBACK(+[](TWindow* AW) { if (!AW->Running) StartOrStop(*AW); }), &W);
    g_signal_connect_swapped(W.Window, "close-request",
                             G_CALLBACK(+[](TWindow* AW) { g_main_loop_quit(AW->Loop); return FALSE; }), &W);
    return W.Window;
}

}  // namespace

int main(int argc, char** argv) {
    TWindow W;
    const char* Url = "http://127.0.0.1:8080/";
    if (argc == 4 && std::string(argv[1]) == "--auto") {
        W.Shot = argv[2];
        Url = argv[3];
    } else if (argc == 2) {
        Url = argv[1];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: gtk_download [URL] | gtk_download --auto SHOT.png URL\n");
        return 2;
    }
    gtk_init();
    W.Loop = g_main_loop_new(nullptr, false);
    TOstrel Http(nullptr);
    W.Http = &Http;
    Connect(W);

    // The component's messages join GLib's loop: whenever MessageFd() polls readable, handle what
    // waits. What the handlers queue meanwhile (the next chunks) keeps it readable, and GLib comes
    // back to it on its next round, after input and redraws.
    g_unix_fd_add(vcl::Application->MessageFd(), G_IO_IN, [](int, GIOCondition, void*) -> gboolean {
        ++Rounds;
        vcl::Application->ProcessMessages();
        return G_SOURCE_CONTINUE;
    }, nullptr);

    gtk_window_present(GTK_WINDOW(BuildWindow(W, Url)));
    if (W.Shot) StartOrStop(W);
    g_main_loop_run(W.Loop);
    const bool Ok = !W.Shot || (W.Http->LastError() == 0 && W.Http->StatusCode() == 200);
    gtk_window_destroy(GTK_WINDOW(W.Window));
    g_main_loop_unref(W.Loop);
    return Ok ? 0 : 1;
}
