#!/usr/bin/env python3
"""The web page in a real browser: headless Chromium, driven by Selenium, against web_console
listening on 127.0.0.1 in a temporary working directory.

Logs in with the first-start password, uploads and reverts a configuration file, uploads a
generated PNG panorama, selects it for camera1 and sees it active, deletes it, lists a video,
changes the password and logs out, checking the files the server wrote at each step. A page served
from another loopback port tries to post to the API and must change nothing. A screenshot of each
view is kept in the artefact folder.

Exit status 77 (skipped) when Chromium, its driver or Selenium is missing.
"""
import argparse
import functools
import http.server
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

SKIPPED = 77


def missing_dependency(text):
    """The exit status of a test that cannot run for want of TEXT: skipped (77), or failed under
    CI=true or PAYLOAD_TEST_STRICT=1 (scripts/test.sh), as cmake/test/missing_dependency.sh."""
    strict = os.environ.get('PAYLOAD_TEST_STRICT', '')
    fails = strict == '1' if strict else os.environ.get('CI', '') == 'true'
    if fails:
        print('missing test dependency (fails under CI=true and scripts/test.sh; '
              'PAYLOAD_TEST_STRICT=0 lets it skip): ' + text)
        return 1
    print('missing test dependency: ' + text + ': test skipped')
    return SKIPPED
WAIT_S = 15
CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def png_bytes(width, height):
    """A small landscape: sky gradient over green hills."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            hill = height * 0.6 + 12 * ((x * 7 % 97) / 97.0)
            if y < hill:
                rows += bytes((90 + y // 2, 150 + y // 3, 230))
            else:
                rows += bytes((40, 120 + (x % 40), 50))

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))

    header = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) +
            chunk(b'IDAT', zlib.compress(bytes(rows))) + chunk(b'IEND', b''))


def wait_for(condition, what, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f'timed out waiting for {what}')


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Console:
    """web_console started in `work`, on a free loopback port."""

    def __init__(self, program, web_root, work):
        self.port = free_port()
        self.work = work
        self.log = open(os.path.join(work, 'web_console.log'), 'wb')
        self.process = subprocess.Popen(
            [program, '--ros-args', '-p', f'port:={self.port}', '-p', 'address:=127.0.0.1',
             '-p', f'web_root:={web_root}', '-p', 'panorama_root:=panoramas',
             '-p', 'video_root:=media'],
            cwd=work, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(self._listening, 'web_console to listen')
        self.url = f'http://127.0.0.1:{self.port}'

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError(f'web_console exited with {self.process.returncode}')
        with socket.socket() as s:
            return s.connect_ex(('127.0.0.1', self.port)) == 0

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.log.close()


class ForeignSite:
    """Pages of another origin (another loopback port) that post forms to the console."""

    def __init__(self, folder):
        handler = functools.partial(Quiet, directory=folder)
        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
        self.url = f'http://127.0.0.1:{self.server.server_address[1]}'
        self.folder = folder
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def page(self, name, action):
        with open(os.path.join(self.folder, name), 'w') as f:
            f.write('<!DOCTYPE html><html><body>'
                    f'<form method="POST" action="{action}" enctype="text/plain">'
                    '<input name="x" value="replaced"></form>'
                    '<script>document.forms[0].submit();</script></body></html>')
        return f'{self.url}/{name}'

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def browser(profile):
    options = Options()
    options.binary_location = CHROMIUM
    for flag in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                 '--window-size=1280,900', f'--user-data-dir={profile}', '--no-first-run',
                 '--lang=fr-FR',
                 '--no-default-browser-check', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--disable-default-apps',
                 '--disable-extensions', '--metrics-recording-only', '--no-proxy-server',
                 '--disable-client-side-phishing-detection',
                 '--disable-features=OptimizationHints,Translate,MediaRouter,AutofillServerCommunication',
                 # Only loopback: any name lookup fails, so nothing leaves the machine.
                 '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1'):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT_S)
    driver.set_script_timeout(WAIT_S)
    return driver


class Run:
    def __init__(self, console, driver, artefacts):
        self.c = console
        self.d = driver
        self.artefacts = artefacts
        # An element found just before the page replaces it (the login's navigation, a list
        # rendered again) is looked up again at the next poll, not taken for a failure.
        self.wait = WebDriverWait(driver, WAIT_S, poll_frequency=0.05,
                                  ignored_exceptions=(StaleElementReferenceException,))

    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.artefacts, f'{name}.png'))

    def view(self, name):
        self.d.get(f'{self.c.url}/#{name}')
        self.wait.until(lambda d: d.find_element(By.TAG_NAME, 'body').get_attribute('data-ready'))
        self.wait.until(ec.visibility_of_element_located((By.ID, f'view-{name}')))

    def message(self):
        box = self.wait.until(ec.visibility_of_element_located((By.ID, 'message')))
        return box.get_attribute('class'), box.text

    def expect_ok_message(self, what):
        self.wait.until(lambda d: 'ok' in d.find_element(By.ID, 'message').get_attribute('class')
                        or 'error' in d.find_element(By.ID, 'message').get_attribute('class'))
        kind, text = self.message()
        check('ok' in kind, f'{what}: {text}')

    def submit_file(self, form, file_input, path):
        self.d.find_element(By.ID, file_input).send_keys(path)
        self.d.find_element(By.CSS_SELECTOR, f'#{form} button[type=submit]').click()

    def login(self, password):
        self.d.get(self.c.url + '/')
        self.shot('login')
        self.d.find_element(By.NAME, 'password').send_keys(password)
        self.d.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
        self.wait.until(lambda d: d.find_element(By.TAG_NAME, 'body').get_attribute('data-ready'))

    def configuration(self, local):
        target = self.c.path('config', 'camera.json')
        before = read(target)
        self.view('config')
        with open(os.path.join(local, 'camera.json'), 'w') as f:
            f.write('{"exposure": 20}\n')
        self.submit_file('config-upload', 'config-file', os.path.join(local, 'camera.json'))
        self.expect_ok_message('configuration upload')
        _, text = self.message()
        check('prochain démarrage' in text, f'the upload does not say when it is used: {text}')
        check(read(target) == b'{"exposure": 20}\n', 'uploaded configuration not written')
        check(read(target + '.back') == before, 'previous configuration not kept as backup')
        revert = self.wait.until(ec.element_to_be_clickable(
            (By.CSS_SELECTOR, 'tr[data-name="camera.json"] button[data-action=revert]')))
        self.shot('config')
        revert.click()
        wait_for(lambda: read(target) == before, 'the revert')
        self.expect_ok_message('configuration revert')

    def patches(self):
        self.view('patches')
        self.wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, '#patch-rows td')))
        self.shot('patches')

    def panoramas(self, local, png):
        picture = os.path.join(local, 'vallee.png')
        with open(picture, 'wb') as f:
            f.write(png)
        self.view('panoramas')
        self.submit_file('panorama-upload', 'panorama-file', picture)
        card = 'div.card[data-name="vallee.png"]'
        self.wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, card)))
        check(read(self.c.path('panoramas', 'vallee.png')) == png, 'panorama bytes differ')
        wait_for(lambda: self.d.execute_script(
            f"const i = document.querySelector('{card} img');"
            "return i && i.complete && i.naturalWidth;") == 320, 'the preview image')

        self.d.find_element(By.CSS_SELECTOR, f'{card} button[data-action=select-camera1]').click()
        self.wait.until(ec.presence_of_element_located(
            (By.CSS_SELECTOR, '#camera-state div.camera.active[data-camera=camera1]')))
        state = self.d.find_element(By.CSS_SELECTOR, '[data-camera=camera1] .state').text
        check('vallee.png' in state, f'camera1 state: {state}')
        user = self.user_file()
        check(user.get('camera1.pattern') == 'panorama', f'user file: {user}')
        check(user.get('camera1.panorama_path') == self.c.path('panoramas', 'vallee.png'),
              f'user file: {user}')
        self.shot('panoramas')

    def delete_panorama(self):
        self.view('panoramas')
        card = 'div.card[data-name="vallee.png"]'
        self.wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, card)))
        self.d.find_element(By.CSS_SELECTOR, f'{card} button[data-action=delete]').click()
        self.wait.until(ec.alert_is_present()).accept()
        self.wait.until(ec.invisibility_of_element_located((By.CSS_SELECTOR, card)))
        check(not os.path.exists(self.c.path('panoramas', 'vallee.png')), 'panorama not deleted')
        user = self.user_file()
        check(user.get('camera1.pattern') == 'thermal' and user.get('camera1.panorama_path') == '',
              f'user file after delete: {user}')

    def user_file(self):
        with open(self.c.path('systemConfig', 'user', 'lumaTide_GimbalSimu.json')) as f:
            return json.load(f)

    def videos(self):
        self.view('videos')
        self.wait.until(ec.presence_of_element_located(
            (By.CSS_SELECTOR, 'tr[data-name="jour/vol1.mp4"]')))
        self.shot('videos')

    def foreign_posts(self, site):
        """Forms of another origin reach the API with the cookie but without the token."""
        config = self.c.path('config', 'camera.json')
        before = read(config)
        attempts = [
            ('upload.html', f'{self.c.url}/api/config-upload?name=camera.json'),
            ('delete.html', f'{self.c.url}/api/panorama-delete?name=vallee.png'),
            ('logout.html', f'{self.c.url}/logout'),
        ]
        for name, action in attempts:
            self.d.get(site.page(name, action))
            self.wait.until(lambda d: d.current_url.startswith(self.c.url + '/'))
            self.wait.until(lambda d: 'CSRF' in d.page_source)
        check(read(config) == before, 'a foreign form changed a configuration file')
        check(os.path.exists(self.c.path('panoramas', 'vallee.png')),
              'a foreign form deleted a panorama')

    def password(self, current, new):
        self.view('password')
        self.shot('password')
        self.d.find_element(By.ID, 'password-current').send_keys(current)
        self.d.find_element(By.ID, 'password-new').send_keys(new)
        self.d.find_element(By.ID, 'password-confirm').send_keys(new)
        self.d.find_element(By.CSS_SELECTOR, '#password-form button[type=submit]').click()
        self.expect_ok_message('password change')
        check(not os.path.exists(self.c.path('secrets', 'static_file_server.initial_password')),
              'first-start password file still there')

    def logout(self):
        self.view('config')
        self.d.find_element(By.ID, 'logout').click()
        self.wait.until(ec.presence_of_element_located((By.NAME, 'password')))
        self.d.get(self.c.url + '/api/session')
        check('Authentication required' in self.d.page_source, 'session still open after logout')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--web-console', required=True)
    parser.add_argument('--web-root', required=True)
    parser.add_argument('--artefacts', required=True)
    args = parser.parse_args()
    if webdriver is None or not os.access(CHROMIUM, os.X_OK) or not os.access(CHROMEDRIVER, os.X_OK):
        return missing_dependency('chromium, chromium-driver or python3-selenium is not installed '
                                  '(scripts/setup-deps.sh installs them)')

    os.makedirs(args.artefacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix='web_console_browser')
    local = os.path.join(work, 'local')
    for folder in ('config', 'media/jour', 'local', 'foreign'):
        os.makedirs(os.path.join(work, folder))
    with open(os.path.join(work, 'config', 'camera.json'), 'w') as f:
        f.write('{"exposure": 10}\n')
    with open(os.path.join(work, 'media', 'jour', 'vol1.mp4'), 'wb') as f:
        f.write(b'\0' * 2048)

    console = site = driver = None
    started = time.monotonic()
    timings = []
    try:
        console = Console(os.path.abspath(args.web_console), os.path.abspath(args.web_root), work)
        first = console.path('secrets', 'static_file_server.initial_password')
        password = wait_for(lambda: os.path.exists(first) and read(first).decode().strip(),
                            'the first-start password')
        site = ForeignSite(os.path.join(work, 'foreign'))
        driver = browser(os.path.join(work, 'profile'))
        run = Run(console, driver, args.artefacts)
        steps = [
            ('start', lambda: None),
            ('login', lambda: run.login(password)),
            ('configuration', lambda: run.configuration(local)),
            ('patches', run.patches),
            ('panoramas', lambda: run.panoramas(local, png_bytes(320, 160))),
            ('foreign forms', lambda: run.foreign_posts(site)),
            ('delete', run.delete_panorama),
            ('videos', run.videos),
            ('password', lambda: run.password(password, 'un autre mot de passe')),
            ('logout', run.logout),
        ]
        mark = started
        for name, step in steps:
            step()
            now = time.monotonic()
            timings.append(f'{name} {now - mark:.1f} s')
            mark = now
    except Exception as e:  # a failed check, a time-out or a browser error: report and clean up
        if driver is not None:
            driver.save_screenshot(os.path.join(args.artefacts, 'failure.png'))
        # Selenium's exceptions carry their reason in str(), not in repr() ("WebDriverException()").
        print(f'FAILED: {type(e).__name__}: {e}')
        if console is not None:
            console.stop()
            sys.stdout.write(read(console.path('web_console.log')).decode(errors='replace')[-4000:])
        return 1
    finally:
        if driver is not None:
            driver.quit()
        if site is not None:
            site.stop()
        if console is not None:
            console.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f'passed in {time.monotonic() - started:.1f} s ({", ".join(timings)}); '
          f'screenshots in {args.artefacts}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
