// The window probe's tooltip scenario: the real pointer rests on a control of the page until the
// view shows the control's title as its tooltip; then the page changes under the still pointer
// (a sheet opens over the control as the track drawer does, the control goes, or its title
// changes) and the tooltip must go; once the pointer moves a pixel, the tooltip of what lies
// there now shows. Its drag scenario presses the real pointer on a title bar: on a button inside
// it (the window stays where it is once the pointer moves on) and on its empty part (the window
// follows the pointer).
#include "window_probe.hpp"

#include "quarn_json/reader.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace window_probe {

namespace {

struct Case {
    const char* name;
    const char* change; // the page's change, run with the pointer on the control
    const char* after;  // the title under the pointer once it has changed
};

// A row titled "Row" near the window's right edge, holding the control titled "Details" where
// the track drawer would cover it; its centre is the answer.
constexpr const char* kSetUp = R"JS(
document.body.replaceChildren();
document.body.style.margin = '0';
const row = document.createElement('div');
row.title = 'Row';
row.style.cssText = 'position:fixed;right:40px;top:120px;width:400px;height:120px;background:#222';
const control = document.createElement('button');
control.id = 'control';
control.title = 'Details';
control.textContent = 'i';
control.style.cssText = 'position:absolute;right:20px;top:40px;width:60px;height:40px';
control.onclick = () => {
  const sheet = document.createElement('div');
  sheet.title = 'Sheet';
  sheet.style.cssText = 'position:fixed;top:36px;right:0;bottom:0;width:min(520px,92vw);background:#111';
  document.body.append(sheet);
};
row.append(control);
document.body.append(row);
const r = control.getBoundingClientRect();
return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
)JS";

constexpr std::array<Case, 3> kCases{{
    {"covered", "document.getElementById('control').click();", "Sheet"},
    {"removed", "document.getElementById('control').remove();", "Row"},
    {"retitled", "document.getElementById('control').title = 'Pause';", "Pause"},
}};

// The text of the tooltip shown now, if one is.
std::optional<std::string> shown_tooltip() {
    std::optional<std::string> text;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWindow* window = GTK_WINDOW(l->data);
        if (gtk_window_get_type_hint(window) != GDK_WINDOW_TYPE_HINT_TOOLTIP ||
            !gtk_widget_get_mapped(GTK_WIDGET(window)))
            continue;
        GtkWidget* label = find_widget(GTK_WIDGET(window), GTK_TYPE_LABEL);
        text = label ? gtk_label_get_text(GTK_LABEL(label)) : "";
    }
    g_list_free(all);
    return text;
}

struct Run {
    Application* app;
    WebKitWebView* view;
    std::size_t index = 0;
    gint x = 0, y = 0; // the control's centre on the screen
    quarn_json::Object current{};
    quarn_json::Array cases{};
};

// The pointer moved to a point of the page, as a user's move would: the server sends the motion.
void move_pointer(Run* run, gint page_x, gint page_y) {
    GtkWidget* view = GTK_WIDGET(run->view);
    GtkWidget* top = gtk_widget_get_toplevel(view);
    gint ox = 0, oy = 0, vx = 0, vy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    gtk_widget_translate_coordinates(view, top, 0, 0, &vx, &vy);
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gdk_device_warp(pointer, gtk_widget_get_screen(view), ox + vx + page_x, oy + vy + page_y);
}

// Runs `script` in the page and hands its answer on.
void in_page(Run* run, const char* script, std::function<void(Run*, Value)> then) {
    struct Call {
        Run* run;
        std::function<void(Run*, Value)> then;
    };
    webkit_web_view_call_async_javascript_function(
        run->view, script, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* obj, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            Value answer;
            if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(obj), res, nullptr)) {
                gchar* json = jsc_value_to_json(v, 0);
                answer = quarn_json::parse(json ? json : "null").value_or(Value());
                g_free(json);
                g_object_unref(v);
            }
            call->then(call->run, std::move(answer));
        },
        new Call{run, std::move(then)});
}

// Calls `then` once `ready` holds, checked every 20 ms; with false once `seconds` have passed.
void when(Run* run, std::function<bool()> ready, int seconds,
          std::function<void(Run*, bool)> then) {
    struct Wait {
        Run* run;
        std::function<bool()> ready;
        gint64 until;
        std::function<void(Run*, bool)> then;
    };
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* w = static_cast<Wait*>(data);
            const bool ok = w->ready();
            if (!ok && g_get_monotonic_time() < w->until) return G_SOURCE_CONTINUE;
            std::unique_ptr<Wait> done(w);
            done->then(done->run, ok);
            return G_SOURCE_REMOVE;
        },
        new Wait{run, std::move(ready), g_get_monotonic_time() + seconds * G_USEC_PER_SEC,
                 std::move(then)});
}

void next_case(Run* run);

void finish_case(Run* run) {
    run->cases.emplace_back(std::move(run->current));
    run->current = {};
    ++run->index;
    next_case(run);
}

// The pointer moves one pixel: the tooltip of what lies there now shows.
void after_move(Run* run) {
    const Case& c = kCases[run->index];
    move_pointer(run, run->x + 1, run->y);
    trace(std::string(c.name) + ": the pointer moved a pixel");
    when(
        run, [after = std::string(c.after)] { return shown_tooltip() == after; }, 20,
        [](Run* run, bool) {
            run->current["afterMove"] = shown_tooltip() ? Value(*shown_tooltip()) : Value();
            finish_case(run);
        });
}

void change_page(Run* run) {
    const Case& c = kCases[run->index];
    in_page(run, (std::string(c.change) + " return true;").c_str(), [](Run* run, Value) {
        trace(std::string(kCases[run->index].name) + ": the page changed");
        when(
            run, [] { return !shown_tooltip(); }, 10,
            [](Run* run, bool gone) {
                run->current["goneAfterChange"] = gone;
                trace(std::string(kCases[run->index].name) + (gone ? ": gone" : ": still shown"));
                after_move(run);
            });
    });
}

void next_case(Run* run) {
    if (run->index == kCases.size()) {
        write_out(quarn_json::Object{{"cases", std::move(run->cases)}});
        run->app->exit(0);
        return;
    }
    run->current["case"] = std::string(kCases[run->index].name);
    // Away from where the control will be, over nothing with a title.
    move_pointer(run, 20, 20);
    in_page(run, kSetUp, [](Run* run, Value at) {
        if (!at.is_object()) {
            run->current["error"] = "the page was not set up";
            finish_case(run);
            return;
        }
        run->x = static_cast<gint>(at.at("x").to_number<double>());
        run->y = static_cast<gint>(at.at("y").to_number<double>());
        // Into the control from its left, in two moves.
        move_pointer(run, run->x - 10, run->y);
        move_pointer(run, run->x, run->y);
        when(
            run, [] { return shown_tooltip() == "Details"; }, 20,
            [](Run* run, bool shown) {
                run->current["shownBefore"] = shown;
                trace(std::string(kCases[run->index].name) + (shown ? ": shown" : ": never shown"));
                if (!shown) return finish_case(run);
                change_page(run);
            });
    });
}

// A title bar marked as the page's boot marks it, with a window button at its right end; the
// centres of the button and of the bar's empty part are the answer.
constexpr const char* kBar = R"JS(
document.body.replaceChildren();
document.body.style.margin = '0';
const bar = document.createElement('header');
bar.className = 'titlebar';
bar.setAttribute('data-wevo-drag-region', '');
bar.style.cssText = 'position:fixed;left:0;right:0;top:0;height:36px;background:#222';
const button = document.createElement('button');
button.title = 'Maximize';
button.style.cssText = 'position:absolute;right:0;top:0;width:46px;height:36px';
button.onclick = () => { window.clicks = (window.clicks || 0) + 1; };
bar.append(button);
document.body.append(bar);
document.addEventListener('mousemove', (e) => { window.at = [e.clientX, e.clientY]; });
const r = button.getBoundingClientRect();
return { button: [Math.round(r.left + r.width / 2), 18], bar: [Math.round(r.left / 2), 18] };
)JS";

struct Drag {
    Run run;
    gint button_x = 0, bar_x = 0;
    quarn_json::Object out{};
};

void window_origin(gint* x, gint* y) {
    gdk_window_get_origin(gtk_widget_get_window(main_window()), x, y);
}

// Until `test` holds in the page, for at most 10 s; whether it did is the answer.
std::string until_in_page(const std::string& test) {
    return "const end = Date.now() + 10000;\nwhile (!(" + test +
           ") && Date.now() < end) await new Promise((r) => setTimeout(r, 20));\nreturn " + test +
           ";";
}

// The pointer pressed on the bar's empty part drags the window: it follows the pointer.
void drag_bar(Drag* d) {
    move_pointer(&d->run, d->bar_x, 18);
    in_page(&d->run,
            until_in_page("window.at && window.at[0] === " + std::to_string(d->bar_x)).c_str(),
            [d](Run*, Value) {
                gint x0 = 0, y0 = 0;
                window_origin(&x0, &y0);
                d->out["barAt"] = quarn_json::Array{x0, y0};
                (void)std::system("xdotool mousedown 1");
                trace("drag: pressed on the bar");
                when(
                    &d->run,
                    [d, x0, y0, step = 0]() mutable {
                        // A new place each time: a drag begun after a move follows the next one.
                        move_pointer(&d->run, d->bar_x + 60 + (++step % 2), 18 + 40);
                        gint x = 0, y = 0;
                        window_origin(&x, &y);
                        return x != x0 || y != y0;
                    },
                    20,
                    [d](Run* run, bool moved) {
                        (void)std::system("xdotool mouseup 1");
                        d->out["barDrags"] = moved;
                        write_out(d->out);
                        run->app->exit(0);
                    });
            });
}

void drag_scenario_start(Drag* d) {
    move_pointer(&d->run, 20, 200);
    in_page(&d->run, kBar, [d](Run*, Value at) {
        if (!at.is_object()) {
            write_out(quarn_json::Object{{"error", "the page was not set up"}});
            d->run.app->exit(0);
            return;
        }
        d->button_x = static_cast<gint>(at.at("button").as_array()[0].to_number<double>());
        d->bar_x = static_cast<gint>(at.at("bar").as_array()[0].to_number<double>());
        move_pointer(&d->run, d->button_x, 18);
        in_page(
            &d->run,
            until_in_page("window.at && window.at[0] === " + std::to_string(d->button_x)).c_str(),
            [d](Run*, Value) {
                (void)std::system("xdotool click 1");
                trace("drag: clicked the button");
                // Once the page has the click, whatever the press asked of the shell it has
                // asked; then the pointer moves away, and the page seeing it there means the
                // motion was handled.
                in_page(&d->run, until_in_page("window.clicks === 1").c_str(),
                        [d](Run*, Value clicked) {
                            d->out["buttonClicked"] = clicked;
                            gint x0 = 0, y0 = 0;
                            window_origin(&x0, &y0);
                            move_pointer(&d->run, d->button_x - 300, 200);
                            in_page(&d->run,
                                    until_in_page("window.at && window.at[1] === 200").c_str(),
                                    [d, x0, y0](Run*, Value) {
                                        gint x = 0, y = 0;
                                        window_origin(&x, &y);
                                        d->out["buttonMovedWindow"] = x != x0 || y != y0;
                                        trace("drag: the pointer moved off the button");
                                        drag_bar(d);
                                    });
                        });
            });
    });
}

} // namespace

void drag_scenario(Application& app) {
    auto* view = WEBKIT_WEB_VIEW(find_widget(main_window(), WEBKIT_TYPE_WEB_VIEW));
    static auto* d = new Drag{Run{&app, view}};
    drag_scenario_start(d);
}

void tooltip_scenario(Application& app) {
    auto* view = WEBKIT_WEB_VIEW(find_widget(main_window(), WEBKIT_TYPE_WEB_VIEW));
    static auto* run = new Run{&app, view};
    next_case(run);
}

} // namespace window_probe
