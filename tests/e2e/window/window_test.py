"""The Linux window program under Xvfb, used as a person uses it: the real page in the real window
against the real back end and the dev account service. Screenshots go to build/screenshots/."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (AccountService, Display, ROOT, Window, enter_namespace, fresh_dir, page, remove_dir,  # noqa: E402
                     rss_kib, wait_for)

SHOTS = os.path.join(ROOT, "build", "screenshots", "window")
PASSWORD = "nuo-demo-pass"
LINK = "vless://0b7f1c8e-4b1a-4b0e-9d7a-2c3f5e6a7b8c@box.example.org:443?security=tls&sni=sni.example.org#My%20Box"
POLL_SECONDS = int(os.environ.get("NUO_WINDOW_POLL_SECONDS", "20"))


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.work = fresh_dir("nuo-window-")
        cls.display = Display()
        cls.service = AccountService(cls.work)
        cls.win = Window(cls.display, cls.work)
        cls.win.connect()
        cls.win.until(page("return !!(tid('signin') || document.querySelector('.navbar'));"), 30, "first screen")

    @classmethod
    def tearDownClass(cls):
        cls.win.close()
        cls.service.close()
        cls.display.close()
        remove_dir(cls.work)

    # -- helpers -----------------------------------------------------------------------------
    def sign_in(self, email):
        w = self.win
        w.until(page("return !!tid('signin');"), what="sign-in screen")
        w.js(page(f"setValue(tid('email'), {email!r}); setValue(tid('password'), {PASSWORD!r}); tid('signin').click();"))

    def enter_code(self, code):
        self.win.until(page("return !!tid('code');"), what="code field")
        self.win.js(page(f"setValue(tid('code'), {code!r}); return true;"))
        self.win.until(page("const v = tid('verify'); return v && !v.disabled;"), what="verify enabled")
        self.win.js(page("tid('verify').click();"))

    def signed_in(self):
        self.win.until(page("return !!document.querySelector('.navbar');"), what="main layout")
        self.assertNotEqual(self.win.settings().get("token", ""), "", "token stored after sign-in")

    def tab(self, name):
        self.win.js(page(f"$('.navbar [data-tab={name}]').click();"))

    def sign_out(self):
        self.tab("profile")
        self.win.until(page("return !!tid('logout');"), what="profile")
        self.win.js(page("tid('logout').click();"))
        self.win.until(page("return !!tid('signin');"), what="sign-in after sign-out")
        wait_for(lambda: "token" not in self.win.settings(), what="token removed from settings.json")

    # -- tests, in order -----------------------------------------------------------------------
    def test_1_page_is_the_embedded_one_with_the_host(self):
        info = self.win.js(page("return {url: location.href, title: document.title, platform: window.__nuoHost.platform,"
                                " mock: 'installMockHost' in window || !!window.__nuoMock};"))
        self.assertEqual(info, {"url": "nuo://app/", "title": "nuo-vpn-new", "platform": "Linux", "mock": False})
        time.sleep(0.8)  # fonts and the logo
        self.assertEqual(self.win.shot(os.path.join(SHOTS, "signin-system-en.png")), True)

    def test_2_demo_and_both_second_factors(self):
        w = self.win
        self.sign_in("demo@nuo.local")
        self.signed_in()
        self.sign_out()

        self.sign_in("email2fa@nuo.local")
        w.until(page("return !!tid('code');"), what="e-mail code field")
        code = wait_for(lambda: self._email_code("email2fa@nuo.local"), what="e-mailed code")
        w.shot(os.path.join(SHOTS, "twofa-email-dark-en.png"))
        self.enter_code(code)
        self.signed_in()
        self.sign_out()

        self.sign_in("app2fa@nuo.local")
        w.until(page("return !!tid('code') && tid('code').placeholder === '000000';"), what="authenticator field")
        self.enter_code(self.service.get("/control/totp?email=app2fa@nuo.local")["code"])
        self.signed_in()
        self.sign_out()

    def _email_code(self, email):
        try:
            return self.service.get(f"/control/email-code?email={email}")["code"]
        except Exception:
            return None

    def test_3_regions_pin_and_custom_servers(self):
        w = self.win
        self.sign_in("demo@nuo.local")
        self.signed_in()
        self.tab("locations")
        codes = w.until(page("const r = [...document.querySelectorAll('[data-testid=region-row]')];"
                             " return r.length ? r.map((e) => e.dataset.code) : null;"), what="regions")
        self.assertEqual(sorted(codes), ["DEU", "FIN", "NLD", "USA"])
        # Pin Finland through its context menu.
        w.js(page("const r = document.querySelector('[data-testid=region-row][data-code=FIN]');"
                  " r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 100, clientY: 200}));"))
        w.until(page("return !!tid('context-menu');"), what="context menu")
        w.js(page("byText('[data-testid=context-menu] *', 'Pin').click();"))
        w.until(page("return document.querySelector('[data-testid=region-row][data-code=FIN]').dataset.pinned === '1';"),
                what="Finland pinned")
        self.assertEqual(w.js(page("return await call('GetPinnedRegions');")), "FIN")

        # Add a custom server with the link pasted from the clipboard, then remove it.
        self.assertTrue(w.request({"clip": LINK}))
        w.js(page("tid('add-server').click();"))
        w.until(page("return !!tid('add-dialog');"), what="add dialog")
        w.js(page("byText('[data-testid=add-dialog] button', 'Paste').click();"))
        w.until(page(f"return tid('link').value === {LINK!r} && tid('name').value === 'My Box';"), what="pasted link")
        time.sleep(0.5)
        w.shot(os.path.join(SHOTS, "add-server-dark-en.png"))
        w.js(page("tid('save').click();"))
        w.until(page("return document.querySelectorAll('[data-testid=server-row]').length === 1;"), what="server row")
        servers = self.win.settings()["customServers"]
        self.assertEqual([(s["name"], s["accessUrl"]) for s in servers], [("My Box", LINK)])
        w.js(page("document.querySelector('[data-testid=server-row]').dispatchEvent("
                  "new MouseEvent('contextmenu', {bubbles: true, clientX: 100, clientY: 200}));"))
        w.until(page("return !!tid('context-menu');"), what="server menu")
        w.js(page("byText('[data-testid=context-menu] *', 'Delete').click();"))
        w.until(page("return document.querySelectorAll('[data-testid=server-row]').length === 0;"), what="server removed")
        wait_for(lambda: not self.win.settings().get("customServers"), what="server gone from settings.json")

    def test_4_every_screen_in_both_themes_and_languages(self):
        w = self.win
        w.until(page("return !!document.querySelector('.navbar');"), what="signed in")
        for theme in ("dark", "light"):
            for lang in ("en", "ru"):
                w.js(page(f"await call('SetTheme', {theme!r}); localStorage.setItem('nuo-lang', {lang!r}); window.__old = true; setTimeout(() => location.reload(), 20);"))
                w.until(page(f"return !window.__old && document.documentElement.dataset.theme === {theme!r} && !!document.querySelector('.navbar');"),
                         what=f"{theme}/{lang} main layout")
                for tab, name in (("main", "home"), ("locations", "locations"), ("profile", "profile")):
                    w.js(page(f"$('.navbar [data-tab={tab}]').click();"))
                    time.sleep(0.8)  # the tab transition
                    if name == "profile":
                        want = "NUO VPN for Linux" if lang == "en" else "NUO VPN для Linux"
                        w.until(page(f"return document.body.innerText.includes({want!r}) &&"
                                     " document.body.innerText.includes('demo@nuo.local');"), what=want)
                    if name == "locations":
                        w.until(page("return !!tid('region-row');"), what="regions")
                    self.assertTrue(w.shot(os.path.join(SHOTS, f"{name}-{theme}-{lang}.png")))
        w.js(page("await call('SetTheme', 'dark'); localStorage.setItem('nuo-lang', 'en');"))
        self.assertEqual(w.settings()["theme"], "dark")
        # The sign-in screen in each combination.
        self.sign_out()
        for theme, lang in (("dark", "en"), ("dark", "ru"), ("light", "en"), ("light", "ru")):
            w.js(page(f"await call('SetTheme', {theme!r}); localStorage.setItem('nuo-lang', {lang!r}); window.__old = true; setTimeout(() => location.reload(), 20);"))
            w.until(page(f"return !window.__old && document.documentElement.dataset.theme === {theme!r} && !!tid('signin');"))
            time.sleep(0.8)
            w.shot(os.path.join(SHOTS, f"signin-{theme}-{lang}.png"))
        w.js(page("await call('SetTheme', 'dark'); localStorage.setItem('nuo-lang', 'en'); window.__old = true; setTimeout(() => location.reload(), 20);"))
        w.until(page("return !window.__old && !!tid('signin');"))

    def test_5_bad_input_is_answered_and_the_window_lives(self):
        w = self.win
        answers = w.js(page(r"""
          const got = [];
          const prev = window.__nuoReceive;
          window.__nuoReceive = (t) => { got.push(JSON.parse(t)); prev(t); };
          for (const m of ['not json', '[1,2]', JSON.stringify({id: 'a', method: 'Nope'}),
                           JSON.stringify({id: 'b', method: 'SetKillSwitch', args: ['yes']}),
                           JSON.stringify({id: 'c', method: 'Connect', args: [{}]}),
                           JSON.stringify({id: 'd', shell: 'format-disk'})]) window.__nuoHost.post(m);
          // Something that is not text (page scripts cannot reach the handler; the relay hands it over).
          window.dispatchEvent(new CustomEvent('nuo-bridge-post', {detail: {not: 'text'}}));
          for (let i = 0; i < 100 && got.length < 7; i++) await new Promise((r) => setTimeout(r, 50));
          window.__nuoReceive = prev;
          return got;"""))
        answers = [a for a in answers if not isinstance(a.get("id"), int)]  # the page's own calls
        self.assertEqual(len(answers), 7, answers)
        self.assertTrue(all("error" in a for a in answers), answers)
        by_id = {a["id"]: a["error"] for a in answers if a["id"] is not None}
        self.assertEqual(by_id["a"], 'unknown method "Nope"')
        self.assertIn("d", by_id)
        self.assertEqual(w.js(page("return await call('GetAppVersion');")), "3.0.0")

    def test_6a_the_page_runs_under_its_content_security_policy(self):
        w = self.win
        # A fresh document, used as a person would: sign in and every screen.
        w.js(page("window.__old = true; setTimeout(() => location.reload(), 20);"))
        w.until(page("return !window.__old && !!(tid('signin') || document.querySelector('.navbar'));"), what="reloaded")
        if w.js(page("return !!tid('signin');")):
            self.sign_in("demo@nuo.local")
            self.signed_in()
        for tab in ("locations", "profile", "main"):
            self.tab(tab)
            time.sleep(0.8)
            if tab == "locations":
                w.until(page("return !!tid('region-row');"), what="regions")
        info = w.js("""return {meta: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content,
                               first: document.head.firstElementChild?.getAttribute('http-equiv'),
                               violations: window.__cspViolations};""")
        self.assertEqual(info["first"], "Content-Security-Policy")
        self.assertIn("script-src 'self'", info["meta"])
        self.assertIn("img-src 'self' data:;", info["meta"])
        self.assertIn("connect-src 'self'", info["meta"])
        self.assertEqual(info["violations"], [], "the page broke its own policy")
        # Nor did any document before this one, by the web view's console.
        with open(os.path.join(self.work, "nuo-vpn-driven.log"), errors="replace") as f:
            csp_lines = [l for l in f if "Content Security Policy" in l or "Content-Security-Policy" in l]
        self.assertEqual(csp_lines, [], "policy messages on the console")

        # The policy holds: no eval, no inline script or style, nothing from or to elsewhere.
        tried = w.js("""
          const before = window.__cspViolations.length;
          const blocked = (f) => { try { f(); return false; } catch (e) { return e.name; } };
          const evalBlocked = blocked(() => eval('1'));
          const functionBlocked = blocked(() => new Function('return 1')());
          const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;'; document.head.append(s);
          const st = document.createElement('style'); st.textContent = 'body { outline: 1px solid red; }'; document.head.append(st);
          const img = new Image(); img.src = 'https://outside.invalid/x.png'; document.body.append(img);
          try { await fetch('https://outside.invalid/x'); } catch {}
          try { await fetch('data:text/plain,x'); } catch {}
          for (let i = 0; i < 40 && window.__cspViolations.length - before < 5; i++) await new Promise((r) => setTimeout(r, 50));
          img.remove(); s.remove(); st.remove();
          return {evalBlocked, functionBlocked, inlineRan: !!window.__inlineRan,
                  directives: window.__cspViolations.slice(before).map((v) => v.directive)};""")
        self.assertEqual(tried["evalBlocked"], "EvalError")
        self.assertEqual(tried["functionBlocked"], "EvalError")
        self.assertFalse(tried["inlineRan"])
        for kind in ("script-src", "style-src", "img-src", "connect-src"):
            self.assertTrue(any(d.startswith(kind) for d in tried["directives"]), f"{kind} in {tried['directives']}")

        # The header alone holds too: a picture of the page's shown as a document carries no meta element.
        w.request({"load": "nuo://app/nuo_logo_dark.svg"})
        w.until("return location.href === 'nuo://app/nuo_logo_dark.svg' && document.readyState === 'complete';",
                what="the picture as a document")
        self.assertEqual(w.js("return document.querySelector('meta') === null;"), True)
        self.assertEqual(w.js("try { eval('1'); return 'allowed'; } catch (e) { return e.name; }"), "EvalError")
        w.request({"load": "nuo://app/"})
        w.until(page("return location.href === 'nuo://app/' && !!document.querySelector('.navbar');"), what="page again")

    def test_6b_the_bridge_answers_the_page_only(self):
        w = self.win
        w.until(page("return !!document.querySelector('.navbar');"), what="signed in")
        theme = w.settings().get("theme")  # what a forged SetTheme would change
        other = "dark" if theme == "light" else "light"
        set_theme = lambda id_: json.dumps({"id": id_, "method": "SetTheme", "args": [other]})  # noqa: E731

        # Page scripts cannot reach the handler at all: it lives in the bridge's own script world.
        self.assertEqual(w.js("return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nuo);"),
                         False)
        # In that world, what the relay says decides: a frame, or a document elsewhere, is dropped.
        w.js(page("window.__got = []; const prev = window.__nuoReceive;"
                  " window.__nuoReceive = (t) => { window.__got.push(JSON.parse(t)); prev(t); };"))
        w.request({"js": f"""const h = window.webkit.messageHandlers.nuo;
                 h.postMessage({{url: 'nuo-test://other/', top: true, text: {json.dumps(set_theme('forged-origin'))}}});
                 h.postMessage({{url: 'data:text/html,x', top: true, text: {json.dumps(set_theme('forged-data'))}}});
                 h.postMessage({{url: location.href, top: false, text: {json.dumps(set_theme('forged-frame'))}}});
                 h.postMessage({{url: location.href, text: {json.dumps(set_theme('forged-no-top'))}}});
                 h.postMessage({json.dumps(set_theme('bare-text'))});
                 h.postMessage({{url: location.href, top: true, text: JSON.stringify({{id: 'relayed', method: 'GetAppVersion', args: []}})}});""",
                   "world": "nuo-bridge"})
        w.until("return window.__got.some((m) => m.id === 'relayed');", what="the relayed call's answer")
        time.sleep(0.5)
        ids = w.js("return window.__got.map((m) => m.id);")
        self.assertNotIn("forged-origin", ids)
        self.assertNotIn("forged-data", ids)
        self.assertNotIn("forged-frame", ids)
        self.assertNotIn("forged-no-top", ids)
        self.assertNotIn("bare-text", ids)
        self.assertEqual(w.settings().get("theme"), theme)

        w.request({"navigation": "open"})
        try:
            self._frames_of_another_origin(theme)
            self._view_elsewhere(theme, set_theme)
        finally:
            w.request({"navigation": "window"})
            w.request({"load": "nuo://app/"})
        w.until(page("return location.href === 'nuo://app/' && !!document.querySelector('.navbar');"), what="page again")
        self.assertEqual(w.js(page("return await call('GetAppVersion');")), "3.0.0")
        self.assertEqual(w.settings().get("theme"), theme)

    # A document of the page's origin holding frames of other origins that try every way in.
    def _frames_of_another_origin(self, theme):
        w = self.win
        frame = """<!doctype html><script>
          const report = (m) => parent.postMessage(m, '*');
          window.__nuoReceive = (t) => report({kind: 'received', t});
          const tries = {host: typeof window.__nuoHost,
                         handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nuo)};
          const text = JSON.stringify(%s);
          try { parent.__nuoHost.post(text); tries.parentHost = 'posted'; } catch (e) { tries.parentHost = e.name; }
          try { parent.dispatchEvent(new CustomEvent('nuo-bridge-post', {detail: text})); tries.parentEvent = 'sent'; }
          catch (e) { tries.parentEvent = e.name; }
          try { top.window.__nuoHost.post(text); tries.topHost = 'posted'; } catch (e) { tries.topHost = e.name; }
          if (tries.handler) window.webkit.messageHandlers.nuo.postMessage({url: 'nuo://app/', top: true, text});
          report({kind: 'tries', where: location.href.slice(0, 20), tries});
        </script>""" % json.dumps({"id": "frame", "method": "SetTheme", "args": ["dark" if theme == "light" else "light"]})
        w.request({"serve": {"path": "/frame.html", "html": frame}})
        w.request({"loadHtml": "<!doctype html><title>frames</title><body></body>", "base": "nuo://app/frames.html"})
        w.until("return location.href === 'nuo://app/frames.html' && !!window.__nuoHost;", what="the frames' document")
        # The document itself is the page's origin: the bridge answers it.
        w.js("window.__reports = []; window.addEventListener('message', (e) => window.__reports.push(e.data));"
             " window.__got = []; window.__nuoReceive = (t) => window.__got.push(JSON.parse(t));")
        self.assertEqual(w.js(page("window.__nuoReceive = (t) => window.__got.push(JSON.parse(t));"
                                   " return await call('GetAppVersion');")), "3.0.0")
        w.js("""for (const src of ['nuo-test://other/frame.html', 'data:text/html,' + encodeURIComponent(%s)]) {
                  const f = document.createElement('iframe'); f.src = src; document.body.append(f); }""" % json.dumps(frame))
        reports = w.until("const t = window.__reports.filter((r) => r.kind === 'tries'); return t.length === 2 ? t : null;",
                          what="both frames' tries")
        time.sleep(1.0)  # time for any answer
        for r in reports:
            self.assertEqual(r["tries"], {"host": "undefined", "handler": False, "parentHost": "SecurityError",
                                          "parentEvent": "SecurityError", "topHost": "SecurityError"}, r["where"])
        self.assertEqual([r for r in w.js("return window.__reports;") if r["kind"] == "received"], [])
        self.assertEqual([m for m in w.js("return window.__got;") if m.get("id") == "frame"], [])
        self.assertEqual(w.settings().get("theme"), theme)

    # The whole view on a document of another origin: it can call nothing, and an answer due to the
    # page it replaced is not delivered to it.
    def _view_elsewhere(self, theme, set_theme):
        w = self.win
        w.request({"serve": {"path": "/page.html", "html": "<!doctype html><script>window.__got = [];"
                                                           " window.__nuoReceive = (t) => window.__got.push(t);</script>"}})
        w.request({"load": "nuo://app/"})
        w.until(page("return location.href === 'nuo://app/' && !!document.querySelector('.navbar');"), what="page")
        # A call that answers after the view has moved on.
        for port in (8787, 8788, 8789):
            self.service.post("/control/fault", {"port": port, "mode": "delay", "delayMs": 1500, "count": 1})
        w.js("window.__nuoHost.post(JSON.stringify({id: 'late', method: 'GetLocations', args: []}));")
        w.request({"load": "nuo-test://other/page.html"})
        w.until("return location.href === 'nuo-test://other/page.html' && Array.isArray(window.__got);", what="other origin")
        self.assertEqual(w.js("return {host: typeof window.__nuoHost, handler: !!(window.webkit && window.webkit.messageHandlers"
                              " && window.webkit.messageHandlers.nuo)};"), {"host": "undefined", "handler": False})
        # Even the bridge's own world, reached in that document, is not heard: the view is elsewhere.
        w.request({"js": "window.webkit.messageHandlers.nuo.postMessage({url: 'nuo://app/', top: true, text: %s});"
                         % json.dumps(set_theme("elsewhere")), "world": "nuo-bridge"})
        time.sleep(2.5)  # past the late answer
        self.assertEqual(w.js("return window.__got;"), [])
        self.assertEqual(w.settings().get("theme"), theme)

    def test_7_calls_overlap_and_polling_keeps_memory_flat(self):
        w = self.win
        # A call held up by a slow service does not hold up the others.
        for port in (8787, 8788, 8789):
            self.service.post("/control/fault", {"port": port, "mode": "delay", "delayMs": 1500, "count": 1})
        order = w.js(page("""
          const seen = [];
          const slow = call('GetLocations').then(() => seen.push('slow'), () => seen.push('slow'));
          await call('GetAppVersion'); seen.push('quick');
          await slow; return seen;"""))
        self.assertEqual(order, ["quick", "slow"])
        w.js(page("window.__polls = 0; window.__poller = setInterval(() => call('GetVPNStatus').then(() => window.__polls++), 1000);"))
        time.sleep(15)  # past the first growth of the web process's caches
        before = rss_kib(w.proc.pid)
        time.sleep(POLL_SECONDS)
        after = rss_kib(w.proc.pid)
        polls = w.js("return window.__polls;")
        w.js("clearInterval(window.__poller);")
        self.assertGreaterEqual(polls, POLL_SECONDS + 10)
        self.assertLess(abs(after - before), 5 * 1024, f"RSS {before} KiB -> {after} KiB over {polls} polls")

    def test_8_close_hides_second_start_shows_tray_quits(self):
        w = self.win
        self.assertTrue(w.state()["visible"])
        inactive = "return document.documentElement.classList.contains('nuo-window-inactive');"
        w.request({"close": ""})
        wait_for(lambda: not w.state()["visible"], what="hidden after close")
        self.assertIsNone(w.proc.poll(), "the process lives on after close")
        # Hidden, the page is told so: its endless animations pause.
        w.until(inactive, what="the page told that its window is hidden")
        # A second start (the plain program) shows the first window and ends at once.
        second = Window(self.display, self.work, program="nuo-vpn")
        self.assertEqual(second.proc.wait(10), 0)
        wait_for(lambda: w.state()["visible"], what="shown by the second start")
        w.until("return !document.documentElement.classList.contains('nuo-window-inactive');",
                what="the page told that its window is shown and has the focus")
        self.assertEqual(w.state()["icon"], "nuo-vpn-disconnected")
        # Quit from the tray ends the process within the 3 s timer.
        self.assertTrue(w.request({"tray": "Quit NUO VPN"}))
        start = time.monotonic()
        w.proc.wait(5)
        self.assertLess(time.monotonic() - start, 3.5)
        self.assertEqual(w.proc.returncode, 0)


if __name__ == "__main__":
    if not enter_namespace():
        print("SKIP: needs root for a private network namespace")
        print("0 passed, 0 failed")
        sys.exit(0)
    unittest.main(verbosity=2)
