import { render } from 'preact';
import './theme/tokens.css';
import './styles/app.css';
import { call, createTransport, setTransport, transportKind } from './transport';
import { applyPreviewParameters, type PreviewStart } from './preview';
import { applyTheme, readStoredTheme } from './theme/theme';
import { chooseBrowserLanguage, chooseLanguage, installTranslator } from './i18n/translator';
import { Root } from './frame/Root';

async function start() {
  const kind = transportKind(window, import.meta.env.DEV);
  const preview: PreviewStart = kind === 'preview' ? applyPreviewParameters(window.location.search) : {};
  // Theme first, so the first frame already has its colours.
  const theme = applyTheme(readStoredTheme());
  setTransport(createTransport(kind, window, theme));
  // In a browser the page's storage belongs to one address (a forward is another): the
  // instance's setting, else the browser's own language, decides.
  installTranslator(
    kind === 'http'
      ? await chooseBrowserLanguage(() => call('InitialLanguage'), navigator.language)
      : await chooseLanguage(() => call('InitialLanguage')),
  );
  render(
    <Root
      initialPage={preview.page}
      initialCloseRequest={preview.closeRequest ? { requested: true, tray_ready: false } : null}
    />,
    document.getElementById('root')!,
  );
}

void start();
