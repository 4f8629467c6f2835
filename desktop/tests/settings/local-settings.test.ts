import { afterEach, describe, expect, it } from 'vitest';
import {
  defaultLocalSettings,
  downloadPathLabel,
  isAbsolutePath,
  LOCAL_SETTINGS_KEY,
  parseSettings,
  readLocalSettings,
  writeLocalSettings,
} from '../../src/settings/local-settings';

afterEach(() => localStorage.clear());

describe('isAbsolutePath', () => {
  it.each([
    ['/data', true],
    ['/', true],
    ['D:\\Received', true],
    ['d:/Received', true],
    ['~/Downloads', false],
    ['Downloads', false],
    ['\\\\server\\share', false],
    ['D:', false],
    ['1:/x', false],
    ['', false],
  ])('%j -> %s', (path, expected) => {
    expect(isAbsolutePath(path)).toBe(expected);
  });
});

describe('parseSettings', () => {
  const defaults = defaultLocalSettings();

  it('has the defaults on, on, off and the Downloads folder', () => {
    expect(defaults).toEqual({ launchAtLogin: true, showNotifications: true, autoDownload: false, downloadPath: '~/Downloads' });
  });

  it.each([
    ['every field', '{"launchAtLogin":false,"showNotifications":false,"autoDownload":true,"downloadPath":"/srv/in"}', { launchAtLogin: false, showNotifications: false, autoDownload: true, downloadPath: '/srv/in' }],
    ['an empty object', '{}', defaults],
    ['an array', '[true,false]', defaults],
    ['fields of the wrong type', '{"launchAtLogin":"false","showNotifications":0,"autoDownload":"yes","downloadPath":7}', defaults],
    ['an empty download path', '{"autoDownload":true,"downloadPath":""}', { ...defaults, autoDownload: true }],
    ['further fields', '{"theme":"dark","downloadPath":"Downloads"}', { ...defaults, downloadPath: 'Downloads' }],
  ])('%s', (_name, text, expected) => {
    expect(parseSettings(text)).toEqual(expected);
  });

  it.each(['null', '42', 'true', '"text"'])('JSON %s that is not an object is refused', (text) => {
    expect(() => parseSettings(text)).toThrow(new Error('zorvu-settings: expected object'));
  });

  it('text that is not JSON throws the parser error', () => {
    expect(() => parseSettings('{launchAtLogin')).toThrow(SyntaxError);
  });
});

describe('reading and writing the entry', () => {
  it('reads the defaults while nothing, or an empty text, is stored', () => {
    expect(readLocalSettings()).toEqual(defaultLocalSettings());
    localStorage.setItem(LOCAL_SETTINGS_KEY, '');
    expect(readLocalSettings()).toEqual(defaultLocalSettings());
  });

  it('writes exactly the four fields in order, without white space, dropping anything else', () => {
    localStorage.setItem(LOCAL_SETTINGS_KEY, '{"theme":"dark","autoDownload":"x","downloadPath":"C:\\\\In"}');
    const settings = readLocalSettings();
    writeLocalSettings(settings);
    expect(localStorage.getItem(LOCAL_SETTINGS_KEY)).toBe(
      '{"launchAtLogin":true,"showNotifications":true,"autoDownload":false,"downloadPath":"C:\\\\In"}',
    );
    expect(readLocalSettings()).toEqual(settings);
  });
});

describe('downloadPathLabel', () => {
  it.each([
    ['~/Downloads', 'Default (Downloads)'],
    ['Downloads', 'Default (Downloads)'],
    ['\\\\server\\in', 'Default (Downloads)'],
    ['C:/Data', 'C:/Data'],
    ['c:\\Data', 'c:\\Data'],
    ['/Users/me/a very long folder name/that goes on', '/Users/me/a very long folder name/that goes on'],
  ])('%j -> %j', (path, label) => {
    expect(downloadPathLabel(path)).toBe(label);
  });
});
