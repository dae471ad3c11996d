<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW" sourcelanguage="en">
<context>
    <name>QAbstractFileIconProvider</name>
    <message>
        <source>Folder</source>
        <translation>資料夾</translation>
    </message>
    <message>
        <source>Drive</source>
        <translation>磁碟機</translation>
    </message>
    <message>
        <source>Alias</source>
        <translation>別名</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>未知</translation>
    </message>
</context>
<context>
    <name>ledger::ui::LoginDialog</name>
    <message>
        <source>&amp;Company:</source>
        <translation>帳套(&amp;C)：</translation>
    </message>
    <message>
        <source>&amp;User name:</source>
        <translation>使用者名稱(&amp;U)：</translation>
    </message>
    <message>
        <source>&amp;Password:</source>
        <translation>密碼(&amp;P)：</translation>
    </message>
    <message>
        <source>&amp;Server:</source>
        <translation>伺服器(&amp;S)：</translation>
    </message>
    <message>
        <source>Log in</source>
        <translation>登入</translation>
    </message>
</context>
<context>
    <name>ledger::ui::NotationDialog</name>
    <message>
        <source>The text has %1 characters; only the first %2 are shown.</source>
        <translation>文字共有 %1 個字元，僅顯示前 %2 個。</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>複製(&amp;C)</translation>
    </message>
    <message>
        <source>&amp;Save as…</source>
        <translation>另存新檔(&amp;S)…</translation>
    </message>
    <message>
        <source>Save as</source>
        <translation>另存新檔</translation>
    </message>
    <message>
        <source>Text files (*.txt);;All files (*)</source>
        <translation>文字檔 (*.txt);;所有檔案 (*)</translation>
    </message>
    <message>
        <source>The text could not be saved to %1: %2</source>
        <translation>無法將文字儲存至 %1：%2</translation>
    </message>
</context>
<context>
    <name>ledger::ui::WindowedMessageService</name>
    <message>
        <source>Error %1: %2</source>
        <translation>錯誤 %1：%2</translation>
    </message>
</context>
<context>
    <name>ledger::Login</name>
    <message>
        <source>The server of company %1 cannot be changed here.</source>
        <translation>此處無法變更帳套 %1 的伺服器。</translation>
    </message>
    <message>
        <source>A server name may not contain ';', '=', '{' or '}'.</source>
        <translation>伺服器名稱不得包含「;」、「=」、「{」或「}」。</translation>
    </message>
    <message>
        <source>The password contains ';', '{' or '}', which a connection string cannot carry.</source>
        <translation>密碼中含有「;」、「{」或「}」，連線字串無法容納這些字元。</translation>
    </message>
    <message>
        <source>The account catalog %1 holds no company.</source>
        <translation>帳套目錄 %1 中沒有任何帳套。</translation>
    </message>
    <message>
        <source>Make one with gltool-cli, the demo company for example:</source>
        <translation>用 gltool-cli 建立一個帳套，例如示範帳套：</translation>
    </message>
    <message>
        <source>then start the tool again.</source>
        <translation>然後重新啟動本工具。</translation>
    </message>
    <message>
        <source>Choose a company of the account catalog.</source>
        <translation>請從帳套目錄中選擇一個帳套。</translation>
    </message>
    <message>
        <source>Enter a user name.</source>
        <translation>請輸入使用者名稱。</translation>
    </message>
    <message>
        <source>A user name may not contain ';', '=', '{' or '}'.</source>
        <translation>使用者名稱不得包含「;」、「=」、「{」或「}」。</translation>
    </message>
    <message>
        <source>The catalog entry of company %1 has a name with ';', '{' or '}'.</source>
        <translation>帳套 %1 在帳套目錄中的名稱含有「;」、「{」或「}」。</translation>
    </message>
    <message>
        <source>The connection of company %1 is not usable: %2</source>
        <translation>帳套 %1 的連線無法使用：%2</translation>
    </message>
    <message>
        <source>The connection string of company %1 contains '}', which the login's property string cannot carry; correct the company's entry in the account catalog.</source>
        <translation>帳套 %1 的連線字串含有「}」，登入的屬性字串無法容納它；請在帳套目錄中更正該帳套的項目。</translation>
    </message>
    <message>
        <source>%1 is not a user of company %2.</source>
        <translation>%1 不是帳套 %2 的使用者。</translation>
    </message>
    <message>
        <source>%1 is not an administrator of company %2; this tool needs an administrator.</source>
        <translation>%1 不是帳套 %2 的系統管理員；本工具須以系統管理員身分登入。</translation>
    </message>
    <message>
        <source>The login to company %1 failed: %2</source>
        <translation>登入帳套 %1 失敗：%2</translation>
    </message>
</context>
</TS>
